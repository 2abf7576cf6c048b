#include "daemon/system_state.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "core/environment.hpp"

namespace zarn {
namespace {

constexpr std::uint64_t answer_bound_usec = 2'000'000;
constexpr const char* manager_private_address = "unix:path=/run/systemd/private";

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

Result<Bus> open_private() {
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_new(&raw); r < 0) return fail(fmt::format("sd_bus_new: {}", std::strerror(-r)));
    Bus bus(raw);
    if (const int r = sd_bus_set_address(raw, manager_private_address); r < 0)
        return fail(fmt::format("{}: {}", manager_private_address, std::strerror(-r)));
    if (const int r = sd_bus_start(raw); r < 0)
        return fail(fmt::format("{}: {}", manager_private_address, std::strerror(-r)));
    return bus;
}

Result<Bus> open_system() {
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_system(&raw); r < 0)
        return fail(fmt::format("the system bus: {}", std::strerror(-r)));
    return Bus(raw);
}

Result<std::string> ask(sd_bus* bus) {
    sd_bus_set_method_call_timeout(bus, answer_bound_usec);
    sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C compound literal
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                             "org.freedesktop.systemd1.Manager", "SystemState", &error, &value);
    std::string why = error.message != nullptr ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    if (r < 0) return fail("SystemState: " + why);
    std::string state(value);
    std::free(value);  // NOLINT: sd-bus hands the string over to be freed
    return state;
}

}  // namespace

bool under_service_manager() { return process_environment("INVOCATION_ID").has_value(); }

Result<std::string> system_state() {
    std::vector<std::string> causes;
    for (auto open : {open_private, open_system}) {
        Result<Bus> bus = open();
        if (!bus) {
            causes.push_back(bus.error().message);
            continue;
        }
        Result<std::string> state = ask(bus->get());
        if (state) return state;
        causes.push_back(state.error().message);
    }
    return fail(Error{.message = "systemd did not say whether the machine is shutting down", .causes = causes});
}

}  // namespace zarn
