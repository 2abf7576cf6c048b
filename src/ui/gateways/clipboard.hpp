#pragma once
// The system clipboard through the window toolkit: a copy is refused with its reason
// rather than lost silently.

#include <expected>
#include <string>

namespace zarn::ui {

// Puts text on the system clipboard: "copy failed: " and the reason when it cannot.
std::expected<void, std::string> copy_to_clipboard(const std::string& text);

}  // namespace zarn::ui
