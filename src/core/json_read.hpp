#pragma once
// Strict reading of JSON records: a required member that is missing, a member given
// twice, a value of the wrong type or out of range all fail with a message that names
// the member. Unknown members are ignored. The exceptions of the JSON library stay in
// here; callers get a Result.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zarn::json {

using Json = nlohmann::ordered_json;

// A record that does not have the expected shape. Thrown inside readers only.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The member names of the objects being read, innermost last: a name given twice in one
// object is a ReadError. Objects here have a dozen members at most, so a short list beats
// a set, and the lists are kept for reuse.
class MemberNames {
public:
    void open_object();
    void add(std::string_view name);  // throws ReadError "duplicate field `name`"
    void close_object() { --depth_; }

private:
    std::vector<std::vector<std::string>> open_;
    std::size_t depth_ = 0;
};

// Parses one JSON document; a member given twice in any object is a ReadError.
Json parse_strict(std::string_view text);

// Members of one JSON object, read by name.
class Fields {
public:
    explicit Fields(const Json& value);  // throws ReadError unless `value` is an object

    const Json* find(std::string_view name) const;
    const Json& required(std::string_view name) const;

    std::string text(std::string_view name) const;
    std::optional<std::string> optional_text(std::string_view name) const;  // missing or null: absent
    bool boolean(std::string_view name) const;
    bool boolean_or(std::string_view name, bool fallback) const;
    std::uint64_t u64(std::string_view name) const;
    std::optional<std::uint64_t> optional_u64(std::string_view name) const;
    std::uint8_t u8(std::string_view name) const;

private:
    const Json& object_;
};

// The wrong-type failure of every reader here, naming the member and what it should
// have been: "invalid type for field `name`: expected a string". Throws ReadError.
[[noreturn]] void wrong_type(std::string_view name, std::string_view expected);
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
// Only whole, non-negative numbers: the parser keeps negatives and fractions apart.
inline constexpr std::string_view a_count = "a non-negative integer";

// Converters for one value; `name` is the member it came from, for the message.
std::string as_text(const Json& value, std::string_view name);
bool as_boolean(const Json& value, std::string_view name);
std::uint64_t as_u64(const Json& value, std::string_view name);

// The JSON library's message without its "[json.exception....] " prefix.
std::string library_message(const nlohmann::json::exception& error);

// Runs `reader` on the parsed `text`, turning every reading failure into an Error.
template <typename Reader>
auto read_document(std::string_view text, Reader&& reader) -> Result<decltype(reader(std::declval<const Json&>()))> {
    try {
        return reader(parse_strict(text));
    } catch (const ReadError& error) {
        return fail(error.what());
    } catch (const nlohmann::json::exception& error) {
        return fail(library_message(error));
    }
}

}  // namespace zarn::json
