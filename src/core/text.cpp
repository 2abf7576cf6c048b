/*
 * Decoding here rests on one step, scan, which looks at the bytes a view starts with and either
 * yields a character or measures a broken sequence. Validation, lossy repair, white-space handling
 * and quoting all build on it, advancing by the length it reports. Counting, cutting and stepping
 * backwards only tell continuation bytes (10xxxxxx) from the rest, which gives right answers for
 * valid text alone. Nothing is kept between calls, and a returned view points into the caller's
 * bytes, so it must not outlive them.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zarn {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

struct Scan {
    std::optional<Decoded> decoded;  // set when a well-formed sequence starts here
    std::size_t ill_formed = 0;      // otherwise: bytes of the broken sequence (its maximal valid prefix)
};

// One step of UTF-8 decoding by the table of well-formed byte sequences, which rules out
// overlongs, surrogates and values past U+10FFFF by the range of the second byte.
Scan scan(std::string_view bytes) {
    // The first byte is read unchecked, so `bytes` must not be empty; decode_one and the loop in
    // utf8_lossy see to that.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {Decoded{lead, 1}, 0};

    std::size_t length = 0;
    std::uint8_t second_low = 0x80, second_high = 0xBF;
    char32_t value = 0;
    // Two-byte leads begin at 0xC2 because 0xC0 and 0xC1 could only start overlong ASCII. Those
    // two, stray continuation bytes and 0xF5 upwards reach the last branch as one broken byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
        // E0 with a second byte below A0 would spell a value under U+0800 in three bytes; ED with
        // one above 9F would be a surrogate.
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t low = i == 1 ? second_low : 0x80;
        const std::uint8_t high = i == 1 ? second_high : 0xBF;
        // At this point `i` bytes have been accepted, so it is the broken length: E2 82 41 gives
        // 2, and 41 is decoded afresh as "A". It is at least 1, which keeps utf8_lossy moving.
        if (i >= bytes.size() || byte(i) < low || byte(i) > high) return {std::nullopt, i};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    return {Decoded{value, length}, 0};
}

std::optional<Decoded> decode_one(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    return scan(bytes).decoded;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// How many leading bytes of `bytes` are ASCII, eight at a time: stored texts are mostly ASCII.
std::size_t ascii_prefix(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        // Copied rather than read through a cast pointer, since the text may start at an unaligned
        // address.
        std::memcpy(&word, bytes.data() + i, 8);
        // The mask picks the top bit of each byte, so byte order does not matter. On a hit the
        // loop below finds the exact position, as it does for the last few bytes.
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
    const auto decoded = decode_one(bytes);
    return decoded ? decoded->length : 0;
}

std::optional<CodePoint> utf8_code_point(std::string_view bytes) {
    const auto decoded = decode_one(bytes);
    if (!decoded) return std::nullopt;
    return CodePoint{decoded->code_point, decoded->length};
}

std::size_t utf8_characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[max] exists because the text is longer than `max`. Stepping back while it is a
    // continuation byte drops a split character whole: "a€" (4 bytes) cut at 3 goes back to 1 and
    // leaves "a".
    std::size_t end = max;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        bytes.remove_prefix(ascii_prefix(bytes));
        if (bytes.empty()) break;
        const auto decoded = decode_one(bytes);
        if (!decoded) return false;
        bytes.remove_prefix(decoded->length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Only a first estimate: a lone broken byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (const auto decoded = decode_one(bytes)) {
            out.append(bytes.substr(0, decoded->length));
            bytes.remove_prefix(decoded->length);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(scan(bytes).ill_formed);
        }
    }
    return out;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::size_t unicode_space_length(std::string_view text) {
    const auto decoded = decode_one(text);
    return decoded && is_unicode_space(decoded->code_point) ? decoded->length : 0;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (const std::size_t length = unicode_space_length(text)) text.remove_prefix(length);
    // From the back: step over continuation bytes to the start of the last character.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        // The tail from `start` is the last character alone, so a nonzero length means that it is
        // white space.
        if (unicode_space_length(text.substr(start)) == 0) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string collapse_unicode_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank_due = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t space = unicode_space_length(text.substr(i))) {
            // The blank is held back until another character follows, so a run at the end leaves
            // none, and an empty `out` means a run at the start leaves none either.
            blank_due = !out.empty();
            i += space;
        } else {
            if (blank_due) out += ' ';
            blank_due = false;
            // Copying byte by byte is fine: a continuation byte on its own never decodes, so the
            // rest of a character is not mistaken for a space.
            out += text[i++];
        }
    }
    return out;
}

namespace {

void append_escaped(std::string& out, std::string_view valid, QuotingRules rules) {
    const char* hex = rules.upper_case_hex ? "0123456789ABCDEF" : "0123456789abcdef";
    // `start` is the first byte not yet copied; stretches between escapes are appended whole.
    // Bytes from 0x80 up are left alone, which keeps longer characters intact.
    std::size_t start = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && !(c == 0x7F && rules.escape_delete)) continue;
        out.append(valid, start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(valid, start);
}

}  // namespace

void append_quoted(std::string& out, std::string_view bytes, QuotingRules rules) {
    out += '"';
    // The check spares a copy in the usual case of valid text.
    if (is_valid_utf8(bytes)) append_escaped(out, bytes, rules);
    else append_escaped(out, utf8_lossy(bytes), rules);
    out += '"';
}

}  // namespace zarn
