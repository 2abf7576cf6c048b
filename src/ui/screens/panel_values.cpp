/*
 * Turns application state into the strings and flags the panels show, without drawing anything.
 * Both the diagnostics rows and the apps card are built afresh on each call and returned by value,
 * so nothing is kept between frames. The rows call on the duration text for a live connection; the
 * card tests its cases from least known to most known.
 */
#include "ui/screens/panel_values.hpp"

#include <fmt/core.h>

#include "ui/screens/screen_inputs.hpp"
#include "ui/state/app.hpp"

namespace zarn::ui {

std::string duration_text(std::uint64_t now, std::uint64_t updated_at) {
    // The values are unsigned: without the comparison, a clock behind would wrap round to an
    // enormous duration.
    const std::uint64_t seconds = now > updated_at ? now - updated_at : 0;
    const std::uint64_t h = seconds / 3600;
    // For 3725 seconds, h is 1, m is 125 / 60 = 2 and s is 5, giving "01:02:05".
    const std::uint64_t m = (seconds - h * 3600) / 60;
    const std::uint64_t s = seconds % 60;
    if (seconds >= 3600) return fmt::format("{:02}:{:02}:{:02}", h, m, s);
    return fmt::format("{:02}:{:02}", m, s);
}

std::vector<std::pair<std::string, std::string>> diagnostics_rows(const ZarnUiApp& app, std::uint64_t now) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("Status", app.status ? app.status->state : "unknown");
    rows.emplace_back("Server", app.server_display_name());
    rows.emplace_back("Public IP", app.public_ip);
    // Only a connection that is up has a duration; "connecting" has none yet.
    const bool connected = app.status && app.status->state == "connected";
    // The status is dereferenced only when `connected` has already proved it present.
    rows.emplace_back("Duration", connected ? duration_text(now, app.status->updated_at) : "--");
    rows.emplace_back("Protocol", app.protocol);
    rows.emplace_back("Protection", fmt::format("{}%", screen_inputs(app).score));
    if (app.diagnostics) {
        rows.emplace_back("Servers", std::to_string(app.diagnostics->server_count));
        rows.emplace_back("TrustTunnel", app.diagnostics->trusttunnel_client_exists ? "available" : "missing");
    }
    return rows;
}

AppsCard apps_card(const std::optional<Outcome<response::Excluded>>& excluded) {
    if (!excluded) return {.detail = "Checking...", .warning = false, .badge = ""};
    // The first test asks whether an answer came, this one whether it succeeded; `**excluded`
    // below needs both.
    if (!*excluded) return {.detail = "Unavailable", .warning = true, .badge = "!"};
    const response::Excluded& answer = **excluded;
    const std::size_t running = answer.apps.size();
    // Apps already outside still are while new ones are refused: their count comes first.
    if (running > 0)
        return {.detail = std::to_string(running) + (running == 1 ? " app running" : " apps running"),
                .warning = answer.unavailable.has_value(),
                .badge = std::to_string(running)};
    if (answer.unavailable) return {.detail = "Off", .warning = true, .badge = "!"};
    return {.detail = "Available", .warning = false, .badge = ""};
}

}  // namespace zarn::ui
