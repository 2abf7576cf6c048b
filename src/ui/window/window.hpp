#pragma once
// The one native window and its frame loop.

#include <expected>
#include <string>

namespace zarn::ui {

// Opens the "ZARN VPN" window and runs frames until it is closed. The error is the
// window toolkit's own description (no display, no usable OpenGL, ...).
std::expected<void, std::string> run_window();

}  // namespace zarn::ui
