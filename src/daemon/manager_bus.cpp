/*
 * Opens the two connections to systemd's manager, by its private socket or by the system bus.
 * sd-bus returns negative errno values, hence strerror(-r).
 */
#include "daemon/manager_bus.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zarn {
namespace {

constexpr const char* manager_private_address = "unix:path=/run/systemd/private";

}  // namespace

Result<ManagerBus> open_manager_private() {
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_new(&raw); r < 0) return fail(fmt::format("sd_bus_new: {}", std::strerror(-r)));
    // Owns the bus from here, so the early returns below release it; raw stays usable as a
    // borrowed pointer.
    ManagerBus bus(raw);
    if (const int r = sd_bus_set_address(raw, manager_private_address); r < 0)
        return fail(fmt::format("{}: {}", manager_private_address, std::strerror(-r)));
    if (const int r = sd_bus_start(raw); r < 0)
        return fail(fmt::format("{}: {}", manager_private_address, std::strerror(-r)));
    return bus;
}

Result<ManagerBus> open_manager_system() {
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_system(&raw); r < 0)
        return fail(fmt::format("the system bus: {}", std::strerror(-r)));
    return ManagerBus(raw);
}

}  // namespace zarn
