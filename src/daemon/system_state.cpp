/*
 * Reads one property of systemd's manager object over D-Bus and checks the environment for the
 * variable systemd gives its services. ask() makes a single query on the bus it is given, and
 * system_state() passes it to ask_manager as the query to run.
 */
#include "daemon/system_state.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "core/environment.hpp"
#include "daemon/manager_bus.hpp"

namespace zarn {
namespace {

Result<std::string> ask(sd_bus* bus) {
    sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C compound literal
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                             "org.freedesktop.systemd1.Manager", "SystemState", &error, &value);
    // Copied before sd_bus_error_free() below releases the message. sd-bus returns a negative
    // errno, so without a message -r still gives the reason.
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
    return ask_manager<std::string>("systemd did not say whether the machine is shutting down", ask);
}

}  // namespace zarn
