/*
 * Finds known secrets in lines of text and puts a marker in their place. The constructor works out
 * the spellings of each secret once, into one list for lines as they came and one for lines
 * already made printable; the other methods only search with these lists. Cutting and the final
 * test use the printable list alone, so they need a line in that form.
 */
#include "daemon/tunnel/secret_mask.hpp"

#include <algorithm>

#include "core/printable_line.hpp"
#include "core/text.hpp"

namespace zarn {
namespace {

// The password as a debug dump prints it: quotes and backslashes behind a backslash.
std::string backslash_escaped(std::string_view secret, char quote) {
    std::string out;
    for (const char c : secret) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    return out;
}

// The quoting adds one character at each end; both are dropped, so that the form also matches
// inside a longer string.
std::string json_escaped(std::string_view secret) {
    std::string quoted;
    append_quoted(quoted, secret, json_quoting);
    return quoted.substr(1, quoted.size() - 2);
}

// Works byte by byte, with `hex` setting the case of the digits: "a/b" gives "a%2Fb" or "a%2fb".
std::string percent_encoded(std::string_view secret, const char* hex) {
    std::string out;
    for (const char c : secret) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            std::string_view("-._~").contains(c)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

// Letters, digits and "_" in any script: what a word is made of.
bool is_word_byte(char c) {
    // Each byte of a multi-byte UTF-8 character is 0x80 or above, so no decoding is needed.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') || c == '_';
}

bool stands_alone(std::string_view line, std::size_t at, std::size_t length) {
    return (at == 0 || !is_word_byte(line[at - 1])) && (at + length == line.size() || !is_word_byte(line[at + length]));
}

// An empty text must stay out: mask_all() would find it at every position and never finish. A
// secret of plain letters and digits has six equal spellings and is kept once.
void add(std::vector<std::string>& texts, std::string text) {
    if (!text.empty() && std::ranges::find(texts, text) == texts.end()) texts.push_back(std::move(text));
}

template <typename Form>
void mask_all(std::string& line, const std::vector<Form>& forms) {
    for (const auto& form : forms) {
        for (std::size_t at = line.find(form.text); at != std::string::npos; at = line.find(form.text, at)) {
            if (form.whole_word && !stands_alone(line, at, form.text.size())) {
                // Moves on by one byte only, as the next match may overlap this one.
                ++at;
                continue;
            }
            line.replace(at, form.text.size(), masked_secret);
            // Continues behind the marker, so that a form which is part of the marker's own text
            // is not found in it again.
            at += masked_secret.size();
        }
    }
}

}  // namespace

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        const std::string shown = collapse_unicode_space(printable_line(secret));
        if (shown.empty()) continue;
        // Judged on the printable text and applied to every form: a short password stays
        // whole-word even where percent-encoding makes it longer.
        const bool whole_word = utf8_characters(shown) < min_secret_masked_inside_words;
        std::vector<std::string> raw;
        add(raw, secret);
        add(raw, backslash_escaped(secret, '"'));
        add(raw, backslash_escaped(secret, '\''));
        add(raw, json_escaped(secret));
        add(raw, percent_encoded(secret, "0123456789ABCDEF"));
        add(raw, percent_encoded(secret, "0123456789abcdef"));
        std::vector<std::string> printable;
        // Must come before the next loop, which moves the strings out of `raw`.
        for (const std::string& form : raw) add(printable, collapse_unicode_space(printable_line(form)));
        for (std::string& form : raw) raw_.push_back({std::move(form), whole_word});
        for (std::string& form : printable) printable_.push_back({std::move(form), whole_word});
    }
    // The longest first: an escaped form holds the plain one, and goes whole.
    const auto longest_first = [](const Form& a, const Form& b) { return a.text.size() > b.text.size(); };
    std::ranges::stable_sort(raw_, longest_first);
    std::ranges::stable_sort(printable_, longest_first);
}

void SecretMask::mask_raw(std::string& line) const { mask_all(line, raw_); }

void SecretMask::mask_printable(std::string& line) const { mask_all(line, printable_); }

void SecretMask::mask_cut_end(std::string& line) const {
    for (const Form& form : printable_) {
        // Tries the longest start first, one byte short of the full form at most. With the form
        // "hunter22" and a line ending in "hunt", lengths 7 to 5 fail and 4 matches. No form is
        // empty, so the subtraction cannot wrap.
        for (std::size_t length = std::min(form.text.size() - 1, line.size()); length > 0; --length) {
            const std::size_t at = line.size() - length;
            if (!line.ends_with(std::string_view(form.text).substr(0, length))) continue;
            // Only the left side needs a look, since the line ends right behind the match.
            if (form.whole_word && at > 0 && is_word_byte(line[at - 1])) continue;
            line.replace(at, length, masked_secret);
            break;
        }
    }
}

// Follows the whole-word rule of mask_all(), so a short form left standing inside a longer word
// does not count.
bool SecretMask::reveals(std::string_view line) const {
    return std::ranges::any_of(printable_, [&](const Form& form) {
        for (std::size_t at = line.find(form.text); at != std::string_view::npos; at = line.find(form.text, at + 1))
            if (!form.whole_word || stands_alone(line, at, form.text.size())) return true;
        return false;
    });
}

}  // namespace zarn
