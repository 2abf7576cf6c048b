#pragma once
// Text from outside (a tunnel client's output, a server's name from a link, a daemon's
// reply) made safe to print on one line of a log or a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

// Combining marks kept in a row after a character; more only pile up on one glyph.
inline constexpr std::size_t max_combining_marks = 3;

// Characters that draw nothing yet change what is seen: the bidirectional controls, which
// reorder a line (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), and the ones that
// hide inside a word (the soft hyphen, zero-width spaces and joiners, the word joiner and
// invisible operators, the byte order mark).
bool is_invisible_format(char32_t c);

// `text` as one printable line: ill-formed UTF-8 replaced by U+FFFD; ANSI escape
// sequences, control characters and the invisible characters that reorder or hide text
// (bidirectional controls, zero-width characters, the soft hyphen) removed; a tab, a
// carriage return and the Unicode line and paragraph separators made blanks; a run of
// combining marks cut to `max_combining_marks`.
std::string printable_line(std::string_view text);

}  // namespace zarn
