#pragma once
// What the main screen derives from the application state once per frame, and the small
// drawings its parts share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/state/status_line.hpp"
#include "ui/state/view_state.hpp"

namespace zarn::ui {

class ZarnUiApp;

struct ScreenInputs {
    bool active = false;
    bool trusted = false;     // false unless active
    std::uint8_t score = 0;   // 0 unless active
    std::string code = "FI";  // the route server's country code
    // The daemon's kill switch holds traffic to the tunnel ("on" or "blocking"); known only
    // from a status, and true while disconnected too when the rules stay in place.
    bool leaks_blocked = false;
    // Where the machine's DNS queries go, as the daemon last checked (one of dns_states).
    std::string dns = "unknown";
    // What the daemon adds under the state row; nothing without a status.
    std::optional<StatusLine> status_line;
};

ScreenInputs screen_inputs(const ZarnUiApp& app);

// Green when connected, amber while connecting, muted when disconnected, red on error.
ImU32 connection_colour(ConnectionViewState state);

// A 28 × 22 badge with its top-left corner at `at`, holding a country code.
void draw_country_badge(ImDrawList* draw, ImVec2 at, std::string_view code);

}  // namespace zarn::ui
