#include "core/log_redaction.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace zarn {
namespace {

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_byte(char c) {
    return is_ascii_upper(c) || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '_';
}

// Keys and tokens: long runs of one alphabet mixing digits and capitals. Plain long words
// (no capital) and host names (a ".") stay readable.
bool looks_like_token(std::string_view word) {
    return word.size() >= 18 && std::ranges::all_of(word, is_token_byte) && std::ranges::any_of(word, is_ascii_digit) &&
           std::ranges::any_of(word, is_ascii_upper);
}

void append_redacted(std::string& out, std::string_view word) {
    if (!out.empty()) out += ' ';
    if (word.starts_with("tt://")) out += "tt://<redacted>";
    else if (word.starts_with("user_")) out += "user_<redacted>";
    else if (looks_like_token(word)) out += "<redacted>";
    else out += word;
}

}  // namespace

std::string redact_log_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t word_start = 0;
    // Byte by byte: a byte that starts no white-space character (a continuation byte, an
    // ill-formed one) belongs to the word it sits in.
    for (std::size_t i = 0; i < line.size();) {
        if (const std::size_t space = unicode_space_length(line.substr(i))) {
            if (i > word_start) append_redacted(out, line.substr(word_start, i - word_start));
            i += space;
            word_start = i;
        } else {
            ++i;
        }
    }
    if (word_start < line.size()) append_redacted(out, line.substr(word_start));
    return out;
}

}  // namespace zarn
