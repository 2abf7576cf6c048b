#pragma once
// One frame of the whole GUI: the application's arrived results and timers, then every
// screen drawn from its state.

#include <chrono>

namespace zarn::ui {

class ZarnUiApp;

// Applies arrived results, applies the theme, runs the refresh timers, draws the main view
// and the open panel. Returns how long the window may sleep before the next frame.
std::chrono::milliseconds draw_app_frame(ZarnUiApp& app);

}  // namespace zarn::ui
