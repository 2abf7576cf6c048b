#pragma once
// The tray icon: a StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem,
// under the name org.kde.StatusNotifierItem-<pid>-1) with its menu exported as a
// com.canonical.dbusmenu at /MenuBar. The desktop's StatusNotifierWatcher is told of the
// item whenever one is there, also one that starts after the GUI; a host that shows
// items is what lets closing the window leave the GUI in the tray.

#include <cstdint>
#include <functional>
#include <string>

#include "ui/gateways/session_bus.hpp"

namespace zarn::ui {

// What the icon shows: an icon of the theme, the tooltip's title and its text under it
// ("" for none).
struct TrayLook {
    std::string icon_name;
    std::string title;
    std::string detail;
    bool operator==(const TrayLook&) const = default;
};

// The menu's changing parts.
struct TrayMenu {
    std::string connect_label;  // "Connect" or "Disconnect"
    bool connect_enabled = true;
    bool kill_switch = false;
    bool operator==(const TrayMenu&) const = default;
};

enum class TrayAction { ConnectOrDisconnect, ShowWindow, KillSwitch, Quit };

class TrayIcon {
public:
    struct Handlers {
        std::function<void()> activate;  // a click on the icon
        std::function<void(TrayAction)> menu;
    };

    // The menu's items, by their dbusmenu ids.
    enum ItemId : std::int32_t {
        root = 0,
        connect_item = 1,
        show_item = 2,
        separator_item = 3,
        kill_switch_item = 4,
        quit_item = 5
    };

    // `bus` outlives this.
    TrayIcon(sd_bus* bus, TrayLook look, TrayMenu menu, Handlers handlers);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void set_look(TrayLook look);
    void set_menu(TrayMenu menu);
    // A watcher is there and says a host shows its items.
    bool host_present() const { return watcher_present_ && host_registered_; }

    // Only for the exported tables' callbacks.
    struct Exported;

private:
    void watcher_appeared();
    void register_item();
    void ask_host();

    sd_bus* bus_;
    std::string name_;
    TrayLook look_;
    TrayMenu menu_;
    Handlers handlers_;
    std::uint32_t revision_ = 1;
    bool name_owned_ = false;
    bool watcher_present_ = false;
    bool host_registered_ = false;
    BusSlot item_object_;
    BusSlot menu_object_;
    BusSlot name_call_;
    BusSlot watcher_match_;
    BusSlot host_match_;
    BusSlot owner_call_;
    BusSlot register_call_;
    BusSlot host_call_;
};

}  // namespace zarn::ui
