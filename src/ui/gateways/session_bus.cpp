#include "ui/gateways/session_bus.hpp"

#include <cstdint>
#include <ctime>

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
        // sd-bus gives the point on CLOCK_MONOTONIC.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
        wait.timeout = std::chrono::microseconds(until > now_us ? until - now_us : 0);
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
