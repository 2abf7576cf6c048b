#include "ui/screens/app_frame.hpp"

#include <imgui.h>

#include "ui/screens/main_screen.hpp"
#include "ui/screens/panels.hpp"
#include "ui/screens/theme.hpp"
#include "ui/state/app.hpp"

namespace zarn::ui {

std::chrono::milliseconds draw_app_frame(ZarnUiApp& app) {
    theme::configure(ImGui::GetStyle());
    app.tick();
    draw_main_view(app);
    draw_open_panel(app);
    return app.repaint_delay();
}

}  // namespace zarn::ui
