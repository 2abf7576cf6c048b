#pragma once
// What the secondary windows show, derived from the application state: kept apart from
// the drawing so the rules can be checked without a window.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarn::ui {

class ZarnUiApp;

// The time since `updated_at` (both Unix seconds) as "mm:ss", or "hh:mm:ss" from one hour
// on, each part at least two digits ("01:15", "01:02:05", "100:00:00"). A clock behind
// `updated_at` counts as no time at all.
std::string duration_text(std::uint64_t now, std::uint64_t updated_at);

// The Diagnostics window's rows, top to bottom, as (name, value); the "Servers" and
// "TrustTunnel" rows only once diagnostics have arrived. `now` is Unix seconds.
std::vector<std::pair<std::string, std::string>> diagnostics_rows(const ZarnUiApp& app, std::uint64_t now);

}  // namespace zarn::ui
