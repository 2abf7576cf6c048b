/*
 * Scans the text once, left to right, and calls the handler as soon as each piece is recognised,
 * so events sent before a syntax error have already taken effect. run() drives the scan: value()
 * reads a scalar or descends through opening brackets to the first scalar or empty container, and
 * run() then handles the commas and closing brackets. The two share a stack of open containers.
 * Strings, keys and float tokens pass through one reused buffer, which a handler may move from but
 * must not keep a reference to.
 */
#pragma once
// A strict JSON (RFC 8259) parser that reports what it reads as events to a handler, in
// the style of the JSON library's SAX interface. It exists for the large documents:
// it reads the server list about five times faster than the library's parser, which
// decides how fast "servers" and every import answer with thousands of servers.
//
// Handler: null(), boolean(bool), number_integer(std::int64_t) for negative integers,
// number_unsigned(std::uint64_t), number_float(double, const std::string&),
// string(std::string&), start_object(std::size_t), key(std::string&), end_object(),
// start_array(std::size_t), end_array(). The size passed to start_* is always
// std::size_t(-1) (unknown). Failures throw ReadError("parse error at line L, column C: …").

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace zarn::json {

namespace detail {

// ReadError("parse error at line L, column C: what") for the byte at `offset` of `text`.
[[noreturn]] inline void throw_parse_error(std::string_view text, std::size_t offset, std::string_view what) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    throw ReadError(fmt::format("parse error at line {}, column {}: {}", line, column, what));
}

// Meant for one run, since the position is not reset. The text is only viewed and must stay alive
// meanwhile.
class SaxScanner {
public:
    explicit SaxScanner(std::string_view text) : text_(text) {}

    // What the handler's methods return is ignored, unlike in the library's interface; a handler
    // stops the parse by throwing.
    template <typename Handler>
    void run(Handler& handler) {
        // One entry per open container: true for an object. Iterative, so nesting depth
        // costs memory, never the stack.
        std::vector<bool> open;
        skip_space();
        // A lone scalar or an empty container leaves the stack empty, so the loop below is
        // skipped.
        value(handler, open);
        while (!open.empty()) {
            skip_space();
            const char c = next_or_fail("'}' or ','");
            // At this point a value has just ended inside the innermost container, so only a comma
            // or that container's closing bracket may follow.
            if (open.back()) {
                if (c == '}') {
                    open.pop_back();
                    handler.end_object();
                    continue;
                }
                // next_or_fail has already stepped past the character, hence the minus one.
                if (c != ',') fail_at(pos_ - 1, "expected ',' or '}'");
                skip_space();
                // A trailing comma as in `{"a":1,}` fails here, because a quote must come next. In
                // `[1,]` it is value() that refuses the bracket.
                member_key(handler);
            } else {
                if (c == ']') {
                    open.pop_back();
                    handler.end_array();
                    continue;
                }
                if (c != ',') fail_at(pos_ - 1, "expected ',' or ']'");
                skip_space();
            }
            value(handler, open);
        }
        skip_space();
        // Without this check `{} x` would pass; it fails at column 4.
        if (pos_ != text_.size()) fail_at(pos_, "expected end of input");
    }

private:
    template <typename Handler>
    void member_key(Handler& handler) {
        if (pos_ >= text_.size() || text_[pos_] != '"') fail_at(pos_, "expected a member name");
        ++pos_;
        read_string();
        // The handler must be done with the name when it returns, since reading the value may
        // overwrite the buffer.
        handler.key(buffer_);
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != ':') fail_at(pos_, "expected ':'");
        ++pos_;
        skip_space();
    }

    // One value; a container is opened (its first member or element read up to its
    // value) and left on `open` for run() to continue.
    template <typename Handler>
    void value(Handler& handler, std::vector<bool>& open) {
        // Each turn goes one container deeper. For `{"a":[1,2]}` a single call reports the object,
        // the key, the array and 1, and run() continues at the comma.
        for (;;) {
            if (pos_ >= text_.size()) fail_at(pos_, "unexpected end of input; expected a value");
            const char c = text_[pos_];
            if (c == '{') {
                ++pos_;
                handler.start_object(std::size_t(-1));
                skip_space();
                // An empty container is closed at once and never pushed, so run() can rely on a
                // value before the next separator.
                if (pos_ < text_.size() && text_[pos_] == '}') {
                    ++pos_;
                    handler.end_object();
                    return;
                }
                open.push_back(true);
                member_key(handler);
                continue;  // the member's value
            }
            if (c == '[') {
                ++pos_;
                handler.start_array(std::size_t(-1));
                skip_space();
                if (pos_ < text_.size() && text_[pos_] == ']') {
                    ++pos_;
                    handler.end_array();
                    return;
                }
                open.push_back(false);
                continue;  // the first element
            }
            if (c == '"') {
                ++pos_;
                read_string();
                handler.string(buffer_);
                return;
            }
            if (c == 't') {
                literal("true");
                handler.boolean(true);
            } else if (c == 'f') {
                literal("false");
                handler.boolean(false);
            } else if (c == 'n') {
                literal("null");
                handler.null();
            } else if (c == '-' || is_digit(c)) {
                number(handler);
            } else {
                fail_at(pos_, "expected a value");
            }
            return;
        }
    }

    void literal(std::string_view word) {
        // substr shortens at the end of the text, so a cut-off "tru" just compares unequal.
        if (text_.substr(pos_, word.size()) != word) fail_at(pos_, fmt::format("invalid literal; expected '{}'", word));
        pos_ += word.size();
    }

    template <typename Handler>
    void number(Handler& handler) {
        const std::size_t start = pos_;
        const bool negative = text_[pos_] == '-';
        if (negative) ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail_at(pos_, "invalid number; expected a digit");
        // A leading zero stands alone: in "01" the number ends after 0, and the caller then fails
        // on the 1.
        if (text_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        }
        bool integral = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (pos_ >= text_.size() || !is_digit(text_[pos_]))
                fail_at(pos_, "invalid number; expected a digit after '.'");
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            // An exponent makes the number a float even if its value is whole, so 1e2 is not
            // accepted as a count.
            integral = false;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (pos_ >= text_.size() || !is_digit(text_[pos_]))
                fail_at(pos_, "invalid number; expected an exponent digit");
            while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        }
        const std::string_view token = text_.substr(start, pos_ - start);
        if (integral) {
            // Digits only: exact, with overflow detected; too large becomes a float as in the library.
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (const char digit : token.substr(negative ? 1 : 0)) {
                const auto d = static_cast<std::uint64_t>(digit - '0');
                // Tests before multiplying, so nothing wraps. With magnitude 1844674407370955161 a
                // last digit of 5 just fits, giving UINT64_MAX, while 6 lowers the limit to
                // 1844674407370955160 and fails.
                if (magnitude > (UINT64_MAX - d) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + d;
            }
            if (fits && !negative) {
                handler.number_unsigned(magnitude);
                return;
            }
            // The extra one admits INT64_MIN, whose magnitude is one above INT64_MAX. Subtracting
            // from zero in unsigned arithmetic avoids signed overflow. "-0" also comes this way,
            // as integer 0.
            if (fits && magnitude <= std::uint64_t(INT64_MAX) + 1) {
                handler.number_integer(static_cast<std::int64_t>(0 - magnitude));
                return;
            }
        }
        // strtod needs a terminating NUL, which a view into the text does not have.
        buffer_.assign(token);
        const double value = std::strtod(buffer_.c_str(), nullptr);
        // A token such as 1e999 becomes infinity and is refused, reported at its first character.
        if (!std::isfinite(value)) fail_at(start, "number out of range");
        handler.number_float(value, buffer_);
    }

    // The string after its opening quote, unescaped into buffer_.
    void read_string() {
        // Clearing first also makes the buffer usable again after a handler has moved from it.
        buffer_.clear();
        for (;;) {
            // Copy the plain run up to the next quote, backslash, control or non-ASCII byte.
            std::size_t run = pos_;
            while (run < text_.size()) {
                const auto b = static_cast<unsigned char>(text_[run]);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++run;
            }
            // Appending whole runs rather than single bytes keeps the common case, plain ASCII,
            // cheap.
            buffer_.append(text_.data() + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= text_.size()) fail_at(pos_, "unexpected end of input; missing closing quote");
            const auto b = static_cast<unsigned char>(text_[pos_]);
            if (b == '"') {
                ++pos_;
                return;
            }
            if (b == '\\') {
                escape();
            } else if (b < 0x20) {
                fail_at(pos_, "invalid string; control characters must be escaped");
            } else {
                multibyte();
            }
        }
    }

    void escape() {
        // Keeps the offset of the backslash, so that every failure in the escape points at its
        // start.
        const std::size_t at = pos_++;
        if (pos_ >= text_.size()) fail_at(at, "invalid string; unfinished escape");
        const char c = text_[pos_++];
        switch (c) {
            case '"': buffer_ += '"'; return;
            case '\\': buffer_ += '\\'; return;
            case '/': buffer_ += '/'; return;
            case 'b': buffer_ += '\b'; return;
            case 'f': buffer_ += '\f'; return;
            case 'n': buffer_ += '\n'; return;
            case 'r': buffer_ += '\r'; return;
            case 't': buffer_ += '\t'; return;
            case 'u': break;
            default: fail_at(at, "invalid string; unknown escape");
        }
        char32_t code = hex4(at);
        // A low half is valid only after a high one, where the code below consumes it.
        if (code >= 0xDC00 && code <= 0xDFFF) fail_at(at, "invalid string; lone low surrogate");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail_at(at, "invalid string; high surrogate without its low half");
            pos_ += 2;
            const char32_t low = hex4(at);
            if (low < 0xDC00 || low > 0xDFFF) fail_at(at, "invalid string; high surrogate without its low half");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(code);
    }

    char32_t hex4(std::size_t escape_at) {
        // Checked once up front, so the four reads below stay inside the text.
        if (pos_ + 4 > text_.size()) fail_at(escape_at, "invalid string; '\\u' needs four hex digits");
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= static_cast<char32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') value |= static_cast<char32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= static_cast<char32_t>(h - 'A' + 10);
            else fail_at(escape_at, "invalid string; '\\u' needs four hex digits");
        }
        return value;
    }

    // Expects a code point that is no surrogate; escape() has ruled those out, and its pairs reach
    // 0x10FFFF at most. For example, 0xE9 takes two bytes: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    void append_utf8(char32_t code) {
        if (code < 0x80) {
            buffer_ += static_cast<char>(code);
        } else if (code < 0x800) {
            buffer_ += static_cast<char>(0xC0 | (code >> 6));
            buffer_ += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            buffer_ += static_cast<char>(0xE0 | (code >> 12));
            buffer_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            buffer_ += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            buffer_ += static_cast<char>(0xF0 | (code >> 18));
            buffer_ += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            buffer_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            buffer_ += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes, copied as it is.
    void multibyte() {
        const std::size_t length = utf8_sequence_length(text_.substr(pos_));
        // Besides refusing bad bytes, this keeps the loop in read_string() moving, as a length of
        // 0 would not advance the position.
        if (length == 0) fail_at(pos_, "invalid string; ill-formed UTF-8 byte");
        buffer_.append(text_.data() + pos_, length);
        pos_ += length;
    }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // JSON allows just these four; std::isspace would also take vertical tab and form
            // feed.
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++pos_;
        }
    }

    char next_or_fail(std::string_view expected) {
        if (pos_ >= text_.size()) fail_at(pos_, fmt::format("unexpected end of input; expected {}", expected));
        return text_[pos_++];
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    [[noreturn]] void fail_at(std::size_t offset, std::string_view what) const {
        throw_parse_error(text_, offset, what);
    }

    std::string_view text_;
    // Never passes the end of the text, which the substr calls rely on, as they throw beyond it.
    std::size_t pos_ = 0;
    std::string buffer_;  // the current string, number token or key; reused
};

}  // namespace detail

// ReadErrors thrown by the handler itself pass through unchanged, without a line or column.
template <typename Handler>
void parse_sax(std::string_view text, Handler& handler) {
    detail::SaxScanner(text).run(handler);
}

}  // namespace zarn::json
