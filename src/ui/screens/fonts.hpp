#pragma once
// The faces the screens draw with (DejaVu Sans, Sans Bold and Sans Mono), baked once at
// every size the screens use and looked up from the system's font directories at start.

#include <expected>
#include <string>

#include <imgui.h>

namespace zarn::ui::fonts {

// Whether every face is where load() will look, checked before any window opens: a
// missing font is reported without a window and a GL context made for nothing.
std::expected<void, std::string> check_installed();

// Bakes every face and size into the toolkit's atlas; the body size becomes the default.
// The error names the missing file and where it was looked for.
std::expected<void, std::string> load(ImGuiIO& io);

// The proportional face at `size` points (one of the baked sizes; the nearest otherwise).
ImFont* sans(float size, bool bold = false);
ImFont* mono();

}  // namespace zarn::ui::fonts
