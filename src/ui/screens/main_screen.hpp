#pragma once
// The main screen: one scrolling column over the page colour and its two glows.

#include "ui/screens/screen_layout.hpp"

namespace zarn::ui {

class ZarnUiApp;

// The whole window's main view: background, glows, the scroll area and, in a centred
// column at most 292 points wide, every item of the screen with its actions.
void draw_main_view(ZarnUiApp& app);

// The screen's items, top to bottom, in `column`.
void draw_main_screen(ZarnUiApp& app, const layout::Column& column);

}  // namespace zarn::ui
