#pragma once
// The one line the main screen shows under the state row, and the tray's tooltip beside
// its title: what the daemon adds to the state word (a block and what lifts it, a tunnel
// that carries nothing, a reconnect's wait, a give-up, DNS beside the tunnel), most
// important first. Nothing when it adds nothing, so the screen keeps its plain layout.

#include <optional>
#include <string>

#include "core/protocol.hpp"

namespace zarn::ui {

enum class StatusTone {
    quiet,    // the screen's muted 12-point text
    warning,  // amber: traffic blocked or not flowing
};

struct StatusLine {
    std::string text;
    StatusTone tone = StatusTone::quiet;
    bool operator==(const StatusLine&) const = default;
};

std::optional<StatusLine> status_line(const ConnectionStatus& status);

}  // namespace zarn::ui
