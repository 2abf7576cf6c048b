#pragma once
// One frame of the whole GUI: every screen drawn from the application's state. The
// arrived results and the timers are the loop's turn before it (the desktop session's
// step, which runs drawn or not).

#include <chrono>

namespace zarn::ui {

class ZarnUiApp;

// Applies the theme, draws the main view and the open panel. Returns how long the window
// may sleep before the next frame.
std::chrono::milliseconds draw_app_frame(ZarnUiApp& app);

}  // namespace zarn::ui
