#pragma once
// The dark theme, applied to the toolkit at start and again at the start of every frame.
// The stored theme name has no effect: the same theme is always built.

#include <imgui.h>

namespace zarn::ui::theme {

// Text sizes of the theme, in points.
inline constexpr float heading_size = 27;
inline constexpr float body_size = 15;
inline constexpr float button_size = 14;
inline constexpr float small_size = 9;
inline constexpr float monospace_size = 13;

void configure(ImGuiStyle& style);

}  // namespace zarn::ui::theme
