#pragma once
// One desktop notification as the GUI means it, before any bus is involved: what the
// decision about it (state/desktop_alerts) hands to the one that sends it
// (gateways/desktop_notifier).

#include <cstdint>
#include <string>

namespace zarn::ui {

enum class Urgency : std::uint8_t { low = 0, normal = 1, critical = 2 };

struct Notification {
    static constexpr std::int32_t server_default = -1;
    static constexpr std::int32_t never = 0;

    std::string summary;
    std::string body;
    Urgency urgency = Urgency::normal;
    bool transient = false;  // gone when it expires, not kept in a history
    std::int32_t expire_timeout = server_default;

    bool operator==(const Notification&) const = default;
};

// What every notification names: the desktop entry (packaging/zarn-ui.desktop) and its icon.
inline constexpr const char* notification_app_name = "ZARN VPN";
inline constexpr const char* desktop_entry_name = "zarn-ui";
inline constexpr const char* desktop_entry_icon = "zarn";

}  // namespace zarn::ui
