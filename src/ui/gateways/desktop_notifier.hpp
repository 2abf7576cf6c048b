#pragma once
// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications). One slot: each notification replaces the one shown
// before, so a burst of changes never piles up on the screen. Without a server nothing
// is shown, and `log` hears so once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/gateways/notification.hpp"
#include "ui/gateways/session_bus.hpp"

namespace zarn::ui {

// `text` as a notification's body. Servers read the body as simple markup (tags, links,
// images), and what a body says here comes from outside: a server's name from an
// imported link, the tunnel client's last words. So &, < and > go as entities and show
// as themselves.
std::string notification_body(std::string_view text);

class DesktopNotifier {
public:
    using Log = std::function<void(std::string)>;

    // `bus` outlives this.
    DesktopNotifier(sd_bus* bus, Log log);
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    void show(Notification note);

private:
    static int on_owner(sd_bus_message* reply, void* self, sd_bus_error* error);
    static int on_owner_changed(sd_bus_message* signal, void* self, sd_bus_error* error);
    static int on_notified(sd_bus_message* reply, void* self, sd_bus_error* error);
    void send(const Notification& note);
    void absent();

    sd_bus* bus_;
    Log log_;
    // Unknown until the bus answers: a notification due before that is tried anyway.
    std::optional<bool> present_;
    bool said_absent_ = false;
    std::uint32_t slot_id_ = 0;            // the server's id of the one shown, to replace
    std::optional<Notification> waiting_;  // due while a call is on its way
    BusSlot owner_match_;
    BusSlot owner_call_;
    BusSlot notify_call_;
};

}  // namespace zarn::ui
