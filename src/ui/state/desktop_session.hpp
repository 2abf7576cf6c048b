#pragma once
// The GUI on the desktop's session bus: notifications of the connection's changes and the
// tray icon with its menu. It lives on the thread that draws, beside ZarnUiApp, and the
// window's loop runs it every turn, drawn or not (a hidden window draws nothing and must
// still hear its menu): step() dispatches the bus, applies the app's results and brings
// the icon, the menu and the notifications up to date.
//
// Without a session bus the GUI runs as it does without a desktop: no notifications, no
// icon, and closing the window quits.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ui/gateways/desktop_notifier.hpp"
#include "ui/gateways/session_bus.hpp"
#include "ui/gateways/tray_icon.hpp"
#include "ui/state/app.hpp"
#include "ui/state/desktop_alerts.hpp"

namespace zarn::ui {

// What the tray asks of the window (the window/ room knows GLFW, this one does not).
struct WindowActions {
    std::function<void()> show;  // map, restore, raise and focus
    std::function<void()> quit;  // end the loop as a close would
};

// The icon and the tooltip for the app's state: "zarn-connected", "zarn-connecting",
// "zarn-disconnected", "zarn-blocked"; "ZARN VPN — Connected Helsinki", and under it the
// main screen's status line when there is one.
TrayLook tray_look(const ZarnUiApp& app);
TrayMenu tray_menu(const ZarnUiApp& app);

class DesktopSession {
public:
    using Clock = std::chrono::steady_clock;

    DesktopSession(ZarnUiApp& app, WindowActions window);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // What the loop waits on for the bus (fd -1: nothing), its timeout shortened to the
    // next notification that falls due.
    BusWait wait() const;
    // One turn: the bus, the app's results (ZarnUiApp::tick), the icon, the menu and the
    // notifications. `focused` says whether the window has the input focus; it is asked
    // only when a notification is due (on X11 each answer is a round trip to the server).
    void step(const std::function<bool()>& focused);

    // Closing the window leaves the GUI in the tray: a host shows the icon to bring it back.
    bool closes_to_tray() const;
    // The window was closed into the tray: the first time, a notification says where it went.
    void closed_to_tray();

private:
    void menu_action(TrayAction action);
    void show_window();

    ZarnUiApp& app_;
    WindowActions window_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<DesktopNotifier> notifier_;
    std::unique_ptr<TrayIcon> tray_;
    DesktopAlerts alerts_;
    std::optional<ConnectionStatus> seen_;  // the last status given to the alerts
    bool hidden_ = false;                   // closed into the tray, not shown since
    bool told_still_running_ = false;
};

}  // namespace zarn::ui
