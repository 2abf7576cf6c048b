#pragma once
// What the secondary windows show, derived from the application state: kept apart from
// the drawing so the rules can be checked without a window.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol.hpp"
#include "ui/gateways/outcome.hpp"

namespace zarn::ui {

class ZarnUiApp;

// The time since `updated_at` (both Unix seconds) as "mm:ss", or "hh:mm:ss" from one hour
// on, each part at least two digits ("01:15", "01:02:05", "100:00:00"). A clock behind
// `updated_at` counts as no time at all.
std::string duration_text(std::uint64_t now, std::uint64_t updated_at);

// The Diagnostics window's rows, top to bottom, as (name, value); the "Servers" and
// "TrustTunnel" rows only once diagnostics have arrived. `now` is Unix seconds.
std::vector<std::pair<std::string, std::string>> diagnostics_rows(const ZarnUiApp& app, std::uint64_t now);

// The "Apps outside VPN" card's line of detail and badge.
struct AppsCard {
    std::string detail;
    bool warning = false;  // amber: the feature cannot be used now
    std::string badge;     // none when empty
};
// "Checking..." before the first answer; "Off" when the daemon would refuse an exclusion,
// "Unavailable" when it did not answer; else the number of apps outside now running
// ("1 app running", "3 apps running", the number in the badge) or "Available".
AppsCard apps_card(const std::optional<Outcome<response::Excluded>>& excluded);

}  // namespace zarn::ui
