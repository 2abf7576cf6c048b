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

bool is_ascii_alnum(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z') || is_ascii_digit(c); }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix,
                              [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// Where a link written inside a word ends: at a quote, a bracket or a separator, none of
// which a link's own characters include.
bool ends_link(char c) { return std::string_view("'\"`<>()[]{},;").contains(c); }

// A JSON Web Token: a header that always encodes as "eyJ", then at least two dots.
bool looks_like_jwt(std::string_view run) { return run.starts_with("eyJ") && std::ranges::count(run, '.') >= 2; }

// A run of token bytes and dots, inside a word, shown or redacted.
void append_run(std::string& out, std::string_view run) {
    out += looks_like_token(run) || looks_like_jwt(run) ? "<redacted>" : run;
}

// The rest of a word that none of the whole-word rules took: a secret may still sit
// inside it, after "=", ":" or a quote ("link=tt://…", "\"token\":\"…\"", "id=user_…").
// A link (its scheme in any case) or a user id counts where no letter or digit comes just
// before it, so "mqtt://" stays; a token or a JSON Web Token counts as a run of its own
// characters and dots.
void append_with_inner_secrets(std::string& out, std::string_view word) {
    std::size_t run_start = 0;
    const auto flush_run = [&](std::size_t end) {
        if (end > run_start) append_run(out, word.substr(run_start, end - run_start));
    };
    for (std::size_t i = 0; i < word.size();) {
        const bool boundary = i == 0 || !is_ascii_alnum(word[i - 1]);
        const std::string_view rest = word.substr(i);
        if (boundary && starts_with_ignoring_case(rest, "tt://")) {
            flush_run(i);
            out.append(rest.substr(0, 5)) += "<redacted>";
            for (i += 5; i < word.size() && !ends_link(word[i]);) ++i;
            run_start = i;
        } else if (boundary && rest.starts_with("user_")) {
            flush_run(i);
            out += "user_<redacted>";
            for (i += 5; i < word.size() && (is_token_byte(word[i]) || word[i] == '.');) ++i;
            run_start = i;
        } else if (is_token_byte(word[i]) || word[i] == '.') {
            ++i;
        } else {
            flush_run(i);
            out += word[i++];
            run_start = i;
        }
    }
    flush_run(word.size());
}

void append_redacted(std::string& out, std::string_view word) {
    if (!out.empty()) out += ' ';
    if (word.starts_with("tt://")) out += "tt://<redacted>";
    else if (word.starts_with("user_")) out += "user_<redacted>";
    else if (looks_like_token(word)) out += "<redacted>";
    else append_with_inner_secrets(out, word);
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
