#include "core/printable_line.hpp"

#include "core/text.hpp"

namespace zarn {
namespace {

// Past an escape sequence that starts at `text[i]` (ESC): CSI "ESC [ ... final" or a
// two-byte one. Returns the index after it.
std::size_t skip_escape(std::string_view text, std::size_t i) {
    ++i;
    if (i < text.size() && text[i] == '[') {
        ++i;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
        return i < text.size() ? i + 1 : i;
    }
    return i < text.size() ? i + 1 : i;
}

}  // namespace

std::string printable_line(std::string_view text) {
    // Repaired first: the escapes and controls looked for below are whole characters then.
    const std::string repaired = utf8_lossy(text);
    const std::string_view valid = repaired;
    std::string line;
    line.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto c = static_cast<unsigned char>(valid[i]);
        const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
        if (c == 0x1b) {
            i = skip_escape(valid, i);
        } else if (c == '\t' || c == '\r') {
            line += ' ';
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            ++i;
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            i += 2;  // a C1 control
        } else {
            line += valid[i];
            ++i;
        }
    }
    return line;
}

}  // namespace zarn
