/*
 * Connects the app object to the desktop session: the app's state becomes a tray icon with its
 * menu, and changes of the connection become notifications. The session bus carries both; without
 * one there is neither, and step still runs the app's tick. The loop sleeps for as long as wait
 * allows, then calls step, which handles the bus, applies the app's results, feeds a changed
 * status to the alerts and refreshes the tray. A window closed to the tray is remembered in
 * hidden_, and step shows it again once the bus or the tray host is gone.
 */
#include "ui/state/desktop_session.hpp"

#include <algorithm>
#include <utility>

#include "ui/state/status_line.hpp"
#include "ui/state/view_state.hpp"

namespace zarn::ui {

namespace {

// The server the window names, while the status names one.
std::string active_server_name(const ZarnUiApp& app) {
    if (!app.status || !app.status->active_server) return "";
    return app.server_display_name();
}

}  // namespace

TrayLook tray_look(const ZarnUiApp& app) {
    const ConnectionViewState state = app.connection_view_state();
    // Blocking overrides the icon and name in every state but Connected: a reconnect with the
    // traffic held shows "zarn-blocked" and "Blocked", not "zarn-connecting".
    const bool blocked = app.status && app.status->kill_switch == kill_switch_states::blocking &&
                         state != ConnectionViewState::Connected;
    std::string icon = "zarn-disconnected";
    std::string name(view_state_name(state));
    if (blocked) {
        icon = "zarn-blocked";
        name = "Blocked";
    } else if (state == ConnectionViewState::Connected) {
        icon = "zarn-connected";
    } else if (is_active(state)) {
        icon = "zarn-connecting";
    }
    const std::string server = active_server_name(app);
    const std::optional<StatusLine> line = app.status ? status_line(*app.status) : std::nullopt;
    return TrayLook{.icon_name = std::move(icon),
                    .title = "ZARN VPN — " + name + (server.empty() ? "" : " " + server),
                    .detail = line ? line->text : ""};
}

TrayMenu tray_menu(const ZarnUiApp& app) {
    return TrayMenu{.connect_label = is_active(app.connection_view_state()) ? "Disconnect" : "Connect",
                    .connect_enabled = !app.busy,
                    .kill_switch = app.settings.kill_switch};
}

// The callbacks capture this object and the app by reference, so the app must outlive the session.
// A failed open leaves the notifier and tray null, which the other methods test for.
DesktopSession::DesktopSession(ZarnUiApp& app, WindowActions window)
    : app_(app), window_(std::move(window)), bus_(SessionBus::open()) {
    if (!bus_) return;
    notifier_ = std::make_unique<DesktopNotifier>(bus_->get(), [this](std::string line) { app_.push_log(line); });
    tray_ = std::make_unique<TrayIcon>(bus_->get(), tray_look(app_), tray_menu(app_),
                                       TrayIcon::Handlers{.activate = [this] { show_window(); },
                                                          .menu = [this](TrayAction action) { menu_action(action); }});
}

DesktopSession::~DesktopSession() {
    // The objects before the bus they are exported on.
    tray_.reset();
    notifier_.reset();
}

BusWait DesktopSession::wait() const {
    BusWait wait = bus_ ? bus_->wait() : BusWait{};
    // A pending alert shortens the sleep. With 300 ms of its settle time left, a bus timeout of 1
    // s becomes 300 ms and one of 100 ms stays; an overdue alert gives zero, not a negative wait.
    if (auto due = alerts_.next_due()) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::microseconds>(*due - Clock::now()),
                                   std::chrono::microseconds(0));
        if (!wait.timeout || left < *wait.timeout) wait.timeout = left;
    }
    return wait;
}

void DesktopSession::step(const std::function<bool()>& focused) {
    if (bus_ && !bus_->process()) {
        // The session is over (the bus went away): no icon brings a hidden window back now.
        app_.push_log("the session bus went away: no tray icon or notifications from now on");
        tray_.reset();
        notifier_.reset();
        bus_.reset();
        if (hidden_) show_window();
    }
    app_.tick();
    const auto now = Clock::now();
    // Runs after the tick, so a status applied in this step is seen at once. An equal status is
    // skipped, and a missing one leaves the last seen in place.
    if (app_.status && app_.status != seen_) {
        seen_ = app_.status;
        alerts_.observe(*seen_, active_server_name(app_), now);
    }
    // Taken whatever the setting, so that turning notifications on does not bring old news.
    if (const auto due_at = alerts_.next_due(); due_at && *due_at <= now) {
        const bool show = app_.settings.notifications && !focused();
        // take_due runs even without a notifier: a due change left pending would keep wait at
        // zero.
        if (auto due = alerts_.take_due(now, show); due && notifier_) notifier_->show(std::move(*due));
    }
    if (!tray_) return;
    tray_->set_look(tray_look(app_));
    tray_->set_menu(tray_menu(app_));
    // The tray went away with the window in it: nothing else could bring it back.
    if (hidden_ && !tray_->host_present()) show_window();
}

bool DesktopSession::closes_to_tray() const { return tray_ && tray_->host_present(); }

void DesktopSession::closed_to_tray() {
    hidden_ = true;
    // The flag is set even with notifications off, so turning them on later does not bring this
    // message.
    if (std::exchange(told_still_running_, true)) return;
    if (notifier_ && app_.settings.notifications) notifier_->show(still_running_notification());
}

void DesktopSession::show_window() {
    hidden_ = false;
    if (window_.show) window_.show();
}

void DesktopSession::menu_action(TrayAction action) {
    switch (action) {
        case TrayAction::ConnectOrDisconnect:
            // The connect button's rule: one command at a time.
            if (app_.busy) return;
            // Goes by the state at the click, since the menu's label dates from the last set_menu.
            if (is_active(app_.connection_view_state())) app_.disconnect();
            else app_.connect();
            return;
        case TrayAction::ShowWindow: show_window(); return;
        case TrayAction::KillSwitch:
            app_.settings.kill_switch = !app_.settings.kill_switch;
            app_.save_settings();
            return;
        case TrayAction::Quit:
            if (window_.quit) window_.quit();
            return;
    }
}

}  // namespace zarn::ui
