#include "core/printable_line.hpp"

#include "core/text.hpp"

namespace zarn {
namespace {

// Past an escape sequence that starts at `text[i]` (ESC): CSI "ESC [ ... final" or a
// two-byte one. Returns the index after it. Only an ASCII character can be an escape's
// second: anything else stays, whole, so a character is never cut in two.
std::size_t skip_escape(std::string_view text, std::size_t i) {
    ++i;
    if (i < text.size() && text[i] == '[') {
        ++i;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
        return i < text.size() ? i + 1 : i;
    }
    return i < text.size() && text[i] >= 0x20 && text[i] <= 0x7e ? i + 1 : i;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The blocks of marks that combine with a letter of any script.
bool is_combining_mark(char32_t c) {
    return (c >= 0x300 && c <= 0x36f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
           (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f);
}

}  // namespace

bool is_invisible_format(char32_t c) {
    return c == 0xad || c == 0x61c || c == 0x180e || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

std::string printable_line(std::string_view text) {
    // Repaired first: the escapes and controls looked for below are whole characters then.
    const std::string repaired = utf8_lossy(text);
    const std::string_view valid = repaired;
    std::string line;
    line.reserve(valid.size());
    std::size_t marks = 0;  // combining marks in a row just before
    for (std::size_t i = 0; i < valid.size();) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            line += valid[i++];
            marks = 0;
            continue;
        }
        if (byte == 0x1b) {
            i = skip_escape(valid, i);
            continue;
        }
        const CodePoint c = *utf8_code_point(valid.substr(i));
        const std::string_view bytes = valid.substr(i, c.length);
        i += c.length;
        if (c.value == '\t' || c.value == '\r' || c.value == 0x2028 || c.value == 0x2029) {
            line += ' ';
        } else if (is_control(c.value) || is_invisible_format(c.value)) {
            continue;  // leaves the run of marks as it was: nothing was drawn
        } else if (is_combining_mark(c.value)) {
            if (++marks <= max_combining_marks) line += bytes;
            continue;
        } else {
            line += bytes;
        }
        marks = 0;
    }
    return line;
}

}  // namespace zarn
