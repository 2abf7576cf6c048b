#pragma once
// Which changes of the connection become a desktop notification, and when. No bus here:
// the session (state/desktop_session) feeds it every status the app applies and shows
// what it hands back.
//
// A change is announced once it has held for `settle`, so a reconnect loop or a
// disconnect-connect on a server switch shows its end, not every step. The state found
// at start is no news, a state already announced is not announced again, and a change
// that comes while the user looks at the window (or with notifications off) counts as
// seen without being shown.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol.hpp"
#include "ui/gateways/notification.hpp"

namespace zarn::ui {

enum class AlertKind {
    None,  // nothing to say (a plain connecting, an unknown state)
    Connected,
    Stalled,       // connected, and the daemon's checks found nothing going through the tunnel
    Disconnected,  // by a disconnect, from here or elsewhere
    Dropped,       // the tunnel ended without being asked
    Reconnecting,
    GaveUp,
    Blocked,  // the kill switch holds the traffic while no tunnel runs
};

class DesktopAlerts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto settle = std::chrono::milliseconds(500);

    // Every status applied, with the server's name as the window shows it ("" for none).
    void observe(const ConnectionStatus& status, const std::string& server, Clock::time_point now);

    // The notification due at `now`, if any. With `show` false (the window has the focus,
    // or notifications are off) a due change is taken as seen and nothing is returned.
    std::optional<Notification> take_due(Clock::time_point now, bool show);

    // When take_due next has something to look at.
    std::optional<Clock::time_point> next_due() const;

    static AlertKind kind_of(const ConnectionStatus& status);

private:
    struct Key {
        AlertKind kind = AlertKind::None;
        std::string server;  // only for Connected: another server is news
        bool operator==(const Key&) const = default;
    };
    struct Pending {
        Key key;
        Clock::time_point since;
        Notification note;
    };

    bool started_ = false;
    Key announced_;
    std::optional<Pending> pending_;
};

// The notification for a status of `kind`.
Notification alert_notification(AlertKind kind, const ConnectionStatus& status, const std::string& server);

// The one shown the first time closing the window leaves the GUI in the tray.
Notification still_running_notification();

}  // namespace zarn::ui
