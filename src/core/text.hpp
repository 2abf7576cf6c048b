#pragma once
// Small text helpers shared by the protocol, the files the suite writes and the path display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that `bytes` starts with; 0 when it
// starts with an ill-formed one or is empty.
std::size_t utf8_sequence_length(std::string_view bytes);

// The code point a well-formed UTF-8 sequence at the start of `bytes` encodes, and the
// sequence's length; nothing when it starts with an ill-formed one or is empty.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> utf8_code_point(std::string_view bytes);

// How many characters `text` (valid UTF-8) holds.
std::size_t utf8_characters(std::string_view text);

// The longest prefix of `text` (valid UTF-8) of at most `max` bytes that ends between
// two characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// `c` in lower case when it is an ASCII capital; anything else unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for people and replies: ill-formed UTF-8 becomes U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The byte length of the Unicode white-space character that `text` starts with; 0 when
// it starts with anything else, an ill-formed sequence included, or is empty.
std::size_t unicode_space_length(std::string_view text);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// `text` (valid UTF-8) with each run of Unicode white space made one blank, and none at
// either end.
std::string collapse_unicode_space(std::string_view text);

// JSON strings and TOML basic strings escape alike: the quotation mark, the backslash,
// and control characters (short forms for \b \f \n \r \t, else \u00XX). They differ
// only in DEL and in the case of the hex digits.
struct QuotingRules {
    bool escape_delete = false;
    bool upper_case_hex = false;
};
inline constexpr QuotingRules json_quoting{};
inline constexpr QuotingRules toml_quoting{.escape_delete = true, .upper_case_hex = true};

// Appends `bytes` between double quotes, escaped by `rules`. Ill-formed UTF-8 is replaced
// by U+FFFD first, so the result is always a valid string of either format.
void append_quoted(std::string& out, std::string_view bytes, QuotingRules rules);

}  // namespace zarn
