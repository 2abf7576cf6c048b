/*
 * Parses JSON text into a tree and reads typed members out of it, with failures named after the
 * member. parse_strict feeds the library's parser events through a wrapper that checks member
 * names before the tree takes them. Fields then looks members up by name and hands each value to a
 * converter that checks its type. Shape failures are ReadError, while syntax errors found by the
 * library keep its own exception type, so read_document catches both.
 */
#include "core/json_read.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/json_sax.hpp"

namespace zarn::json {

namespace {

// Builds the document like the library's own reader, and refuses a member given twice
// in one object.
class StrictDocumentReader {
public:
    // The tree is written straight into `result`, which must outlive this reader.
    explicit StrictDocumentReader(Json& result) : dom_(result) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_array(std::size_t size) { return dom_.start_array(size); }
    bool end_array() { return dom_.end_array(); }

    bool start_object(std::size_t size) {
        names_.open_object();
        return dom_.start_object(size);
    }
    bool key(Json::string_t& name) {
        // The check comes before the tree sees the name, because the library would silently let
        // the later value replace the earlier one.
        names_.add(name);
        return dom_.key(name);
    }
    bool end_object() {
        names_.close_object();
        return dom_.end_object();
    }

    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
        return dom_.parse_error(position, last_token, error);
    }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    MemberNames names_;
};

}  // namespace

void MemberNames::open_object() {
    if (depth_ == open_.size()) open_.emplace_back();
    // Clearing drops the names of an earlier sibling at this depth, so `[{"a":1},{"a":2}]` is
    // accepted, while the list keeps its storage.
    open_[depth_++].clear();
}

void MemberNames::add(std::string_view name) {
    // Needs an open object: with depth_ at 0 the index would wrap around.
    std::vector<std::string>& seen = open_[depth_ - 1];
    for (const std::string& earlier : seen)
        if (earlier == name) throw ReadError(fmt::format("duplicate field `{}`", name));
    seen.emplace_back(name);
}

Json parse_strict(std::string_view text) {
    // The library's reader takes a NUL byte for the end of the text and would accept a
    // document followed by one and anything at all. No JSON text holds a raw NUL.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        detail::throw_parse_error(text, nul, "unexpected NUL byte");
    Json document;
    StrictDocumentReader reader(document);
    // The result needs no check, because the library's tree builder throws on a syntax error by
    // default.
    Json::sax_parse(text.begin(), text.end(), &reader);
    return document;
}

std::string library_message(const nlohmann::json::exception& error) {
    std::string_view message = error.what();
    if (message.starts_with("[json.exception.")) {
        // A message such as "[json.exception.type_error.302] type must be string" keeps only what
        // follows "] "; without that mark it stays whole.
        if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

void wrong_type(std::string_view name, std::string_view expected) {
    throw ReadError(fmt::format("invalid type for field `{}`: expected {}", name, expected));
}

std::string as_text(const Json& value, std::string_view name) {
    if (!value.is_string()) wrong_type(name, a_string);
    return value.get<std::string>();
}

bool as_boolean(const Json& value, std::string_view name) {
    if (!value.is_boolean()) wrong_type(name, a_boolean);
    return value.get<bool>();
}

std::uint64_t as_u64(const Json& value, std::string_view name) {
    // The library stores parsed non-negative integers as unsigned, but a Json built in code from a
    // signed int fails here even when it is positive.
    if (!value.is_number_unsigned()) wrong_type(name, a_count);
    return value.get<std::uint64_t>();
}

// Only a reference is kept, so the Json value must outlive this object.
Fields::Fields(const Json& value) : object_(value) {
    if (!value.is_object()) throw ReadError("invalid type: expected a JSON object");
}

// The pointer leads into the object itself and is null when the member is missing.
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

std::optional<std::string> Fields::optional_text(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return as_text(*value, name);
}

bool Fields::boolean(std::string_view name) const { return as_boolean(required(name), name); }

bool Fields::boolean_or(std::string_view name, bool fallback) const {
    const Json* value = find(name);
    // Only a missing member gives the fallback; an explicit null is a wrong type.
    return value == nullptr ? fallback : as_boolean(*value, name);
}

std::uint64_t Fields::u64(std::string_view name) const { return as_u64(required(name), name); }

std::optional<std::uint64_t> Fields::optional_u64(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return as_u64(*value, name);
}

std::uint8_t Fields::u8(std::string_view name) const {
    const std::uint64_t value = u64(name);
    // Checked before narrowing, since 256 would otherwise turn into 0.
    if (value > std::numeric_limits<std::uint8_t>::max())
        throw ReadError(fmt::format("invalid value for field `{}`: {} is above 255", name, value));
    return static_cast<std::uint8_t>(value);
}

}  // namespace zarn::json
