#pragma once
// JSON that zarnctl prints, made safe for a terminal without changing what it says.

#include <string>
#include <string_view>

namespace zarn::cli {

// `json` (valid UTF-8, as our encoders write it) with DEL, the C1 controls (U+0080-U+009F;
// a terminal acts on CSI, OSC and ST sent as UTF-8) and the invisible characters that
// reorder or hide text written as \uXXXX escapes. They can only stand inside strings,
// where the escape reads back as the same character: the document says what it said.
std::string terminal_safe_json(std::string_view json);

}  // namespace zarn::cli
