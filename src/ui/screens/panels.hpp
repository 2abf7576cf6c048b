#pragma once
// The five secondary windows, one at a time, floating above the main screen.

namespace zarn::ui {

class ZarnUiApp;

// Draws the window of `app.open_panel` (nothing when none is open); closing it with its
// close button clears `open_panel`.
void draw_open_panel(ZarnUiApp& app);

}  // namespace zarn::ui
