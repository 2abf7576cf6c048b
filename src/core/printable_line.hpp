#pragma once
// Text from outside (a tunnel client's output, a server's name from a link, a daemon's
// reply) made safe to print on one line of a log or a terminal.

#include <string>
#include <string_view>

namespace zarn {

// `text` as one printable line: ANSI escape sequences and control characters removed
// (a tab or carriage return becomes a blank), ill-formed UTF-8 replaced by U+FFFD.
std::string printable_line(std::string_view text);

}  // namespace zarn
