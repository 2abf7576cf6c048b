#pragma once
// A plain main screen: the live state, the server list with latencies, the connect
// button and the import field, enough to see and drive the whole state cycle.

namespace zarn::ui {

class ZarnUiApp;

void draw_plain_screen(ZarnUiApp& app);

}  // namespace zarn::ui
