/*
 * Draws nothing: the cast only marks the parameter as used.
 */
#include "panels.hpp"

#include "app.hpp"

namespace zarn::ui {

void draw_open_panel(ZarnUiApp& app) { (void)app; }

}  // namespace zarn::ui
