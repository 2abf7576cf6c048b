/*
 * Shows desktop notifications through asynchronous bus calls, so that show() never waits for the
 * server. The constructor subscribes to owner changes of the service name and asks whether it has
 * an owner now; the answers set present_, which show() consults. A note is sent at once or, while
 * a Notify call is pending, parked in waiting_; on_notified() stores the returned id and then
 * sends the parked note. The callbacks get a raw pointer to the object and share its state without
 * a lock, so the bus has to be processed on the thread that calls show().
 */
#include "ui/gateways/desktop_notifier.hpp"

#include <utility>

namespace zarn::ui {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* owner_changed_match =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.Notifications'";

}  // namespace

// Works byte by byte, so multi-byte UTF-8 passes through unchanged. Text that already holds an
// entity is escaped again: "a<b" becomes "a&lt;b", and "&lt;" becomes "&amp;lt;", which shows as
// it was typed.
std::string notification_body(std::string_view text) {
    std::string body;
    body.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': body += "&amp;"; break;
            case '<': body += "&lt;"; break;
            case '>': body += "&gt;"; break;
            default: body += c;
        }
    }
    return body;
}

namespace {

// Builds Notify(susssasa{sv}i); a negative errno when the message cannot be made.
int build_notify(sd_bus* bus, const Notification& note, std::uint32_t replaces, sd_bus_message** out) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, service, "/org/freedesktop/Notifications", service, "Notify");
    if (r < 0) return r;
    // Every failure from here on has to release the message. The caller owns it only once *out is
    // set, which happens after the last append.
    const auto fail = [&](int error) {
        sd_bus_message_unref(m);
        return error;
    };
    const std::string body = notification_body(note.body);
    if ((r = sd_bus_message_append(m, "susss", notification_app_name, replaces, desktop_entry_icon,
                                   note.summary.c_str(), body.c_str())) < 0)
        return fail(r);
    if ((r = sd_bus_message_append(m, "as", 0)) < 0) return fail(r);  // no actions
    // The hints are opened as a container by hand because the transient entry is optional. It must
    // be closed before the timeout is appended, or the timeout would land inside the array.
    if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return fail(r);
    // sd-bus reads the variadic arguments by the type string, so each value must match its letter;
    // urgency has to go as a byte ("y").
    if ((r = sd_bus_message_append(m, "{sv}{sv}", "urgency", "y", static_cast<std::uint8_t>(note.urgency),
                                   "desktop-entry", "s", desktop_entry_name)) < 0)
        return fail(r);
    if (note.transient && (r = sd_bus_message_append(m, "{sv}", "transient", "b", 1)) < 0) return fail(r);
    if ((r = sd_bus_message_close_container(m)) < 0) return fail(r);
    if ((r = sd_bus_message_append(m, "i", note.expire_timeout)) < 0) return fail(r);
    *out = m;
    return 0;
}

}  // namespace

DesktopNotifier::DesktopNotifier(sd_bus* bus, Log log) : bus_(bus), log_(std::move(log)) {
    // The match first: an owner that comes or goes after the question below is heard.
    sd_bus_slot* slot = nullptr;
    const auto heard = &DesktopNotifier::on_owner_changed;
    // A failed subscription is not fatal: present_ then follows from the NameHasOwner answer and
    // the replies to Notify.
    if (sd_bus_add_match_async(bus_, &slot, owner_changed_match, heard, nullptr, this) >= 0) owner_match_.reset(slot);
    slot = nullptr;
    if (sd_bus_call_method_async(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", &DesktopNotifier::on_owner, this, "s", service) >= 0)
        owner_call_.reset(slot);
}

int DesktopNotifier::on_owner(sd_bus_message* reply, void* self, sd_bus_error*) {
    auto& notifier = *static_cast<DesktopNotifier*>(self);
    notifier.owner_call_.reset();
    int owned = 0;
    // An error or unreadable answer leaves present_ as it is; if still empty, show() goes on
    // trying.
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "b", &owned) < 0) return 0;
    if (owned) notifier.present_ = true;
    else notifier.absent();
    return 0;
}

int DesktopNotifier::on_owner_changed(sd_bus_message* signal, void* self, sd_bus_error*) {
    auto& notifier = *static_cast<DesktopNotifier*>(self);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 || !after) return 0;
    // The signal carries the name, its old owner and its new one; an empty new owner means that
    // nobody holds the name now.
    if (*after) {
        // A new server knows nothing of the old one's ids.
        notifier.present_ = true;
        notifier.slot_id_ = 0;
    } else {
        notifier.absent();
    }
    return 0;
}

void DesktopNotifier::absent() {
    present_ = false;
    slot_id_ = 0;
    // The parked note is dropped, so it does not turn up late when a server starts. It also leaves
    // on_notified() nothing to send after it calls this.
    waiting_.reset();
    // The exchange sets the flag and returns its old value, so the line is logged at the first
    // absence only, even if a server comes and goes later.
    if (std::exchange(said_absent_, true)) return;
    if (log_) log_("no desktop notification server on the session bus: notifications are not shown");
}

void DesktopNotifier::show(Notification note) {
    // An empty optional does not equal false, so only a known absence stops here.
    if (present_ == false) return;
    // The id of the call on its way is needed to replace its notification: this one
    // waits for it (and a later one replaces this one while it waits).
    if (notify_call_) {
        waiting_ = std::move(note);
        return;
    }
    send(note);
}

void DesktopNotifier::send(const Notification& note) {
    sd_bus_message* call = nullptr;
    if (build_notify(bus_, note, slot_id_, &call) < 0) return;
    sd_bus_slot* slot = nullptr;
    // The server's own default time-out for the call (25 s in sd-bus): never a frame's wait.
    if (sd_bus_call_async(bus_, &slot, call, &DesktopNotifier::on_notified, this, 0) >= 0) notify_call_.reset(slot);
    // sd-bus takes its own reference to a message it queues, so ours is released whether or not
    // the call was started.
    sd_bus_message_unref(call);
}

int DesktopNotifier::on_notified(sd_bus_message* reply, void* self, sd_bus_error*) {
    auto& notifier = *static_cast<DesktopNotifier*>(self);
    // sd-bus holds the running callback's slot until it returns.
    notifier.notify_call_.reset();
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        // Other errors, such as a time-out, keep both present_ and the last id, so the next note
        // still tries to replace the one shown.
        if (nobody_owns_the_name(reply)) notifier.absent();
    } else {
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply, "u", &id) >= 0) {
            notifier.present_ = true;
            notifier.slot_id_ = id;
        }
    }
    // Runs after slot_id_ is updated, so the parked note replaces the one just shown. If A is on
    // its way when B and C arrive, C overwrites B; A's reply brings id 7, and C goes out replacing
    // 7.
    if (notifier.waiting_) {
        Notification next = std::move(*notifier.waiting_);
        notifier.waiting_.reset();
        notifier.send(next);
    }
    return 0;
}

}  // namespace zarn::ui
