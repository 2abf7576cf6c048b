#include "json_read.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace zarn::json {

Json parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    Json::parser_callback_t detect_duplicates = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second)
                    throw ReadError(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), detect_duplicates);
}

std::string library_message(const nlohmann::json::exception& error) {
    std::string_view message = error.what();
    if (message.starts_with("[json.exception.")) {
        if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

std::string as_text(const Json& value, std::string_view name) {
    if (!value.is_string()) throw ReadError(fmt::format("invalid type for field `{}`: expected a string", name));
    return value.get<std::string>();
}

bool as_boolean(const Json& value, std::string_view name) {
    if (!value.is_boolean()) throw ReadError(fmt::format("invalid type for field `{}`: expected a boolean", name));
    return value.get<bool>();
}

std::uint64_t as_u64(const Json& value, std::string_view name) {
    // Only whole, non-negative numbers: the library keeps negatives and fractions apart.
    if (!value.is_number_unsigned())
        throw ReadError(fmt::format("invalid type for field `{}`: expected a non-negative integer", name));
    return value.get<std::uint64_t>();
}

Fields::Fields(const Json& value) : object_(value) {
    if (!value.is_object()) throw ReadError("invalid type: expected a JSON object");
}

const Json* Fields::find(std::string_view name) const {
    const auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
}

const Json& Fields::required(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr) throw ReadError(fmt::format("missing field `{}`", name));
    return *value;
}

std::string Fields::text(std::string_view name) const { return as_text(required(name), name); }

std::string Fields::text_or(std::string_view name, std::string_view fallback) const {
    const Json* value = find(name);
    return value == nullptr ? std::string(fallback) : as_text(*value, name);
}

std::optional<std::string> Fields::optional_text(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return as_text(*value, name);
}

bool Fields::boolean(std::string_view name) const { return as_boolean(required(name), name); }

bool Fields::boolean_or(std::string_view name, bool fallback) const {
    const Json* value = find(name);
    return value == nullptr ? fallback : as_boolean(*value, name);
}

std::optional<bool> Fields::optional_boolean(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return as_boolean(*value, name);
}

std::uint64_t Fields::u64(std::string_view name) const { return as_u64(required(name), name); }

std::optional<std::uint64_t> Fields::optional_u64(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return as_u64(*value, name);
}

std::uint8_t Fields::u8(std::string_view name) const {
    const std::uint64_t value = u64(name);
    if (value > std::numeric_limits<std::uint8_t>::max())
        throw ReadError(fmt::format("invalid value for field `{}`: {} is above 255", name, value));
    return static_cast<std::uint8_t>(value);
}

}  // namespace zarn::json
