#pragma once
// Text from outside (a tunnel client's output, a server's name from a link, a daemon's
// reply) made safe to print on one line of a log or a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

// Combining marks kept in a row after a character; more only pile up on one glyph.
inline constexpr std::size_t max_combining_marks = 3;

// `text` as one printable line: ill-formed UTF-8 replaced by U+FFFD; ANSI escape
// sequences, control characters and the invisible characters that reorder or hide text
// (bidirectional controls, zero-width characters, the soft hyphen) removed; a tab, a
// carriage return and the Unicode line and paragraph separators made blanks; a run of
// combining marks cut to `max_combining_marks`.
std::string printable_line(std::string_view text);

}  // namespace zarn
