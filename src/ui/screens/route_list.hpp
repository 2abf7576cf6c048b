#pragma once
// The route list that unfolds under the location row: its header with Measure and Sync,
// and one row per server, a click on which makes it the route.

#include "ui/screens/screen_layout.hpp"

namespace zarn::ui {

class ZarnUiApp;

void draw_route_list(ZarnUiApp& app, const layout::Column& column);

}  // namespace zarn::ui
