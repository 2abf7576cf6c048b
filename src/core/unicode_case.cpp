#include "core/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

#include "core/text.hpp"

namespace zarn {
namespace {

struct LowerRun {
    char32_t first;
    char32_t last;
    std::uint32_t stride;
    std::int32_t delta;
};

struct LowerExpansion {
    char32_t from;
    char32_t to[3];
};

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "core/unicode_case_table.inc"

constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t small_sigma = 0x03C3;
constexpr char32_t final_small_sigma = 0x03C2;

// The entry whose `first` is the greatest not after `c`, if any; the tables never overlap,
// so only that entry can hold `c`.
template <class Entry>
const Entry* entry_at_or_before(std::span<const Entry> table, char32_t c) {
    const auto after = std::ranges::upper_bound(table, c, {}, &Entry::first);
    return after == table.begin() ? nullptr : &*std::prev(after);
}

bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
    const CodePointRange* range = entry_at_or_before(ranges, c);
    return range != nullptr && c <= range->last;
}

bool is_case_ignorable(char32_t c) { return in_ranges(case_ignorable_ranges, c); }

// Only asked of characters that are not case-ignorable.
bool is_cased(char32_t c) { return in_ranges(cased_not_ignorable_ranges, c); }

void append_utf8(std::string& out, char32_t c) {
    const auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6)), byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12)), byte(0x80 | ((c >> 6) & 0x3F)), byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18)), byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F)), byte(0x80 | (c & 0x3F));
    }
}

// Decoding below trusts its input: it only ever sees the output of utf8_lossy.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

Decoded decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
    return {value, length};
}

// The start of the character that ends just before `at` (> 0).
std::size_t previous_start(std::string_view text, std::size_t at) {
    do --at;
    while (at > 0 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80);
    return at;
}

// Final_Sigma: the capital sigma at [at, end) ends a word when a cased character comes
// before it and none after it, looking past case-ignorable characters (apostrophes,
// combining marks, ...) both ways. Each scan stops at the first other character, so a
// text full of sigmas still costs linear time.
bool is_final_sigma(std::string_view text, std::size_t at, std::size_t end) {
    bool cased_before = false;
    while (at > 0) {
        at = previous_start(text, at);
        const char32_t c = decode_at(text, at).code_point;
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
    }
    if (!cased_before) return false;
    while (end < text.size()) {
        const Decoded next = decode_at(text, end);
        if (!is_case_ignorable(next.code_point)) return !is_cased(next.code_point);
        end += next.length;
    }
    return true;
}

void append_lower(std::string& out, char32_t c) {
    if (const LowerRun* run = entry_at_or_before<LowerRun>(lower_runs, c);
        run != nullptr && c <= run->last && (c - run->first) % run->stride == 0) {
        append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta));
        return;
    }
    if (const auto expansion = std::ranges::lower_bound(lower_expansions, c, {}, &LowerExpansion::from);
        expansion != std::ranges::end(lower_expansions) && expansion->from == c) {
        for (const char32_t to : expansion->to)
            if (to != 0) append_utf8(out, to);
        return;
    }
    append_utf8(out, c);
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t at = 0; at < valid.size();) {
        const char byte = valid[at];
        if (static_cast<std::uint8_t>(byte) < 0x80) {  // ASCII: no table needed
            out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte);
            ++at;
            continue;
        }
        const Decoded decoded = decode_at(valid, at);
        if (decoded.code_point == capital_sigma)
            append_utf8(out, is_final_sigma(valid, at, at + decoded.length) ? final_small_sigma : small_sigma);
        else append_lower(out, decoded.code_point);
        at += decoded.length;
    }
    return out;
}

}  // namespace zarn
