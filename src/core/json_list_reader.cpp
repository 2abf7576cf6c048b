/*
 * Turns single parser values into record members, checking the kind first and reading null as
 * absent in the optional forms.
 */
#include "core/json_list_reader.hpp"

#include <utility>

namespace zarn::json {

std::string take_text(Scalar& value, std::string_view name) {
    if (value.kind != Scalar::Kind::string) wrong_type(name, a_string);
    // The move empties the parser's reusable buffer; the kind check ensures that text points to a
    // string.
    return std::move(*value.text);
}

std::optional<std::string> take_optional_text(Scalar& value, std::string_view name) {
    if (value.kind == Scalar::Kind::null) return std::nullopt;
    return take_text(value, name);
}

std::optional<bool> take_optional_boolean(Scalar& value, std::string_view name) {
    if (value.kind == Scalar::Kind::null) return std::nullopt;
    if (value.kind != Scalar::Kind::boolean) wrong_type(name, a_boolean);
    return value.flag;
}

std::optional<std::uint64_t> take_optional_u64(Scalar& value, std::string_view name) {
    if (value.kind == Scalar::Kind::null) return std::nullopt;
    // Both -1 and 1.0 arrive as other kinds and fail.
    if (value.kind != Scalar::Kind::unsigned_number) wrong_type(name, a_count);
    return value.number;
}

}  // namespace zarn::json
