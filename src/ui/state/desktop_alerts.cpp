#include "ui/state/desktop_alerts.hpp"

#include <string_view>

#include "ui/state/status_line.hpp"

namespace zarn::ui {

namespace {

bool says(const std::string& message, std::string_view words) { return message.find(words) != std::string::npos; }

}  // namespace

AlertKind DesktopAlerts::kind_of(const ConnectionStatus& status) {
    const bool blocking = status.kill_switch == kill_switch_states::blocking;
    if (status.state == "connected")
        return status.traffic == traffic_states::stalled ? AlertKind::Stalled : AlertKind::Connected;
    if (status.state == "connecting") {
        if (!says(status.message, "; reconnecting in ")) return AlertKind::None;
        return blocking ? AlertKind::Blocked : AlertKind::Reconnecting;
    }
    if (status.state == "disconnected") {
        // Giving up says so whether or not the traffic stays blocked; its text tells which.
        if (says(status.message, "; gave up after ")) return AlertKind::GaveUp;
        if (blocking) return AlertKind::Blocked;
        // The daemon's words for every disconnect it was asked for (docs/protocol.md).
        if (status.message.starts_with("Protection stopped")) return AlertKind::Disconnected;
        return AlertKind::Dropped;
    }
    return AlertKind::None;
}

Notification alert_notification(AlertKind kind, const ConnectionStatus& status, const std::string& server) {
    Notification note;
    switch (kind) {
        case AlertKind::Connected:
            note.summary = "Connected";
            note.body = server.empty() ? "Protection active" : "Protection active through " + server;
            note.transient = true;
            break;
        case AlertKind::Stalled: {
            note.summary = "No traffic through the tunnel";
            const std::optional<StatusLine> line = status_line(status);
            note.body = line ? line->text : server;
            break;
        }
        case AlertKind::Disconnected:
            note.summary = "Disconnected";
            note.body = "Protection stopped";
            note.transient = true;
            break;
        case AlertKind::Dropped:
            note.summary = "The tunnel stopped";
            note.body = status.message;
            note.urgency = Urgency::critical;
            note.expire_timeout = Notification::never;
            break;
        case AlertKind::Reconnecting:
            note.summary = "Reconnecting";
            note.body = status.message;
            break;
        case AlertKind::GaveUp:
            note.summary = "Reconnecting stopped";
            note.body = status.message;
            note.urgency = Urgency::critical;
            note.expire_timeout = Notification::never;
            break;
        case AlertKind::Blocked:
            note.summary = "Traffic blocked by the kill switch";
            note.body = status.message;
            note.urgency = Urgency::critical;
            note.expire_timeout = Notification::never;
            break;
        case AlertKind::None: break;
    }
    return note;
}

Notification still_running_notification() {
    Notification note;
    note.summary = "ZARN VPN is still running in the tray";
    note.body = "Its icon opens the window again; Quit in its menu ends it.";
    note.transient = true;
    return note;
}

void DesktopAlerts::observe(const ConnectionStatus& status, const std::string& server, Clock::time_point now) {
    const AlertKind kind = kind_of(status);
    Key key{.kind = kind, .server = kind == AlertKind::Connected ? server : std::string()};
    if (!started_) {
        started_ = true;
        announced_ = std::move(key);
        return;
    }
    if (pending_ && pending_->key == key) {
        // Still the same change (a reconnect's next attempt, say): its clock keeps running,
        // its text is the newest.
        pending_->note = alert_notification(kind, status, server);
        return;
    }
    // Back where it was before it settled: nothing happened worth a word.
    if (key == announced_) {
        pending_.reset();
        return;
    }
    pending_ = Pending{.key = std::move(key), .since = now, .note = alert_notification(kind, status, server)};
}

std::optional<Notification> DesktopAlerts::take_due(Clock::time_point now, bool show) {
    if (!pending_ || now - pending_->since < settle) return std::nullopt;
    Pending due = std::move(*pending_);
    pending_.reset();
    // A plain connecting between two of a reconnect's waits is no news either way: it
    // leaves the last word standing, so the next wait is not announced again.
    if (due.key.kind == AlertKind::None) return std::nullopt;
    announced_ = due.key;
    if (!show) return std::nullopt;
    return std::move(due.note);
}

std::optional<DesktopAlerts::Clock::time_point> DesktopAlerts::next_due() const {
    if (!pending_) return std::nullopt;
    return pending_->since + settle;
}

}  // namespace zarn::ui
