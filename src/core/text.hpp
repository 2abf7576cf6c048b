#pragma once
// Small text helpers shared by the protocol and the path display.

#include <string>
#include <string_view>

namespace zarn {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zarn
