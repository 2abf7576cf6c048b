#pragma once
// The user's session bus (sd-bus), run from the window's loop on the thread that draws.
// Nothing here blocks: calls are asynchronous and their replies, like the calls that come
// in, are dispatched by process(), which the loop runs whenever the bus's descriptor
// wakes it (wait()). sd-bus objects are not shared between threads, so neither is this.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

namespace zarn::ui {

struct SlotRelease {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
// A match, a pending call, an exported object: gone (and its callback with it) when released.
using BusSlot = std::unique_ptr<sd_bus_slot, SlotRelease>;

// What the loop waits for on the bus's behalf.
struct BusWait {
    int fd = -1;
    short events = 0;
    // From now; none when the bus has no timer running.
    std::optional<std::chrono::microseconds> timeout;
};

class SessionBus {
public:
    // The user's bus; none when there is none to reach (no address, nothing listening).
    static std::unique_ptr<SessionBus> open();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    sd_bus* get() const { return bus_; }
    BusWait wait() const;
    // Dispatches everything that has arrived; false once the connection is gone for good.
    bool process();

private:
    explicit SessionBus(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

// The D-Bus name of a failed call's error ("" for none), and whether it says that nobody
// owns the name called (so the call can never be answered until someone does).
std::string bus_error_name(sd_bus_message* reply);
bool nobody_owns_the_name(sd_bus_message* reply);

}  // namespace zarn::ui
