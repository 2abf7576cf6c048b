/*
 * Walks the JSON byte by byte below DEL and by whole code points from there on, so a multi-byte
 * character is judged and copied as one unit.
 */
#include "cli/terminal_json.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/printable_line.hpp"
#include "core/text.hpp"

namespace zarn::cli {

std::string terminal_safe_json(std::string_view json) {
    std::string safe;
    safe.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        const auto byte = static_cast<unsigned char>(json[i]);
        if (byte < 0x7f) {
            safe += json[i++];
            continue;
        }
        const std::optional<CodePoint> c = utf8_code_point(json.substr(i));
        if (!c) {  // not ours to mend: passed on as it came
            safe += json[i++];
            continue;
        }
        // ASCII below DEL was copied above, so this upper bound picks out just 0x7f to 0x9f; the
        // newlines of indented JSON never get here.
        if (c->value <= 0x9f || is_invisible_format(c->value))
            safe += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c->value));
        else safe += json.substr(i, c->length);
        i += c->length;
    }
    return safe;
}

}  // namespace zarn::cli
