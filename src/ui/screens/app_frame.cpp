#include "ui/screens/app_frame.hpp"

#include <imgui.h>

#include "ui/screens/main_screen.hpp"
#include "ui/screens/motion.hpp"
#include "ui/screens/panels.hpp"
#include "ui/screens/theme.hpp"
#include "ui/state/app.hpp"

namespace zarn::ui {

std::chrono::milliseconds draw_app_frame(ZarnUiApp& app) {
    theme::configure(ImGui::GetStyle());
    draw_main_view(app);
    draw_open_panel(app);
    // While a tunnel is up or coming up the screen moves, and the next frame is the one
    // where it has moved; otherwise the frames come for the timers and the text cursor.
    if (is_active(app.connection_view_state())) return motion::until_next_step(ImGui::GetTime());
    return idle_repaint;
}

}  // namespace zarn::ui
