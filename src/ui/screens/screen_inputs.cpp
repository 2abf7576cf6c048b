/*
 * Condenses the app's state into a plain ScreenInputs value, and holds the colour choice and badge
 * drawing shared between screens. The functions keep no state of their own.
 */
#include "ui/screens/screen_inputs.hpp"

#include "core/protocol.hpp"
#include "ui/screens/palette.hpp"
#include "ui/screens/widgets.hpp"
#include "ui/state/app.hpp"
#include "ui/state/display_names.hpp"

namespace zarn::ui {

ScreenInputs screen_inputs(const ZarnUiApp& app) {
    ScreenInputs in;
    in.active = is_active(app.connection_view_state());
    const ServerView* route = app.route_server();
    if (route) in.code = country_code(*route);
    // Filled in before the check on `active`, so kill switch, DNS and status line are also
    // reported while disconnected.
    if (app.status) {
        in.leaks_blocked = app.status->kill_switch == kill_switch_states::on ||
                           app.status->kill_switch == kill_switch_states::blocking;
        in.dns = app.status->dns;
        in.status_line = status_line(*app.status);
    }
    if (!in.active) return in;
    // The daemon's status takes precedence, and the route's own values serve only when there is no
    // status. The two sources are not mixed.
    if (app.status) {
        in.trusted = app.status->trusted;
        in.score = app.status->protection_score;
    } else if (route) {
        in.trusted = route->trusted;
        in.score = route->protection_score;
    }
    return in;
}

ImU32 connection_colour(ConnectionViewState state) {
    switch (state) {
        case ConnectionViewState::Connected: return palette::green;
        case ConnectionViewState::Connecting:
        case ConnectionViewState::Reconnecting: return palette::amber;
        case ConnectionViewState::Disconnected: return palette::muted_text;
        case ConnectionViewState::Error: return palette::red;
    }
    // Reached only by a value outside the enumeration, which is shown as an error.
    return palette::red;
}

// Paints only: it adds no item and leaves the cursor alone, so the caller reserves the space. The
// text sits at 14, 11, the middle of the badge.
void draw_country_badge(ImDrawList* draw, ImVec2 at, std::string_view code) {
    const ImVec2 end(at.x + 28, at.y + 22);
    draw->AddRectFilled(at, end, palette::badge_fill, 5);
    widgets::draw_text(draw, ImVec2(at.x + 14, at.y + 11), widgets::Anchor::centre, code, 12, palette::bright_text);
}

}  // namespace zarn::ui
