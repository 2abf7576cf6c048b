#include "ui/gateways/session_bus.hpp"

#include <algorithm>
#include <cstdint>

namespace zarn::ui {

std::unique_ptr<SessionBus> SessionBus::open() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 || !bus) return nullptr;
    // The connection is made in the background: a bus that is not there shows up as a
    // failed process() in the first turns of the loop, never as a frame that waits.
    return std::unique_ptr<SessionBus>(new SessionBus(bus));
}

SessionBus::~SessionBus() { sd_bus_flush_close_unref(bus_); }

BusWait SessionBus::wait() const {
    BusWait wait;
    wait.fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    if (wait.fd < 0 || events < 0) return BusWait{};
    wait.events = static_cast<short>(events);
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        // sd-bus gives the point on CLOCK_MONOTONIC, which is steady_clock's on Linux.
        const auto now =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
        wait.timeout =
            std::max(std::chrono::microseconds(static_cast<std::int64_t>(until)) - now, std::chrono::microseconds(0));
    }
    return wait;
}

bool SessionBus::process() {
    // Bounded: a peer that floods the bus gets a turn of the loop, not the thread.
    for (int turn = 0; turn < 256; ++turn) {
        const int done = sd_bus_process(bus_, nullptr);
        if (done < 0) return false;
        if (done == 0) return true;
    }
    return true;
}

std::string bus_error_name(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    return error && error->name ? error->name : "";
}

bool nobody_owns_the_name(sd_bus_message* reply) {
    const std::string name = bus_error_name(reply);
    return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER;
}

}  // namespace zarn::ui
