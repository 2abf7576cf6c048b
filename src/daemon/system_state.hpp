#pragma once
// What the service manager says about the machine: whether a SIGTERM is the machine
// shutting down (keep the kill switch for the next boot) or someone stopping the
// service (lift it).

#include <string>

#include "core/error.hpp"

namespace zarn {

// Whether zarnd runs as a service of systemd: it sets INVOCATION_ID for every service
// it starts, and nothing else does.
bool under_service_manager();

// systemd's `SystemState` ("running", "degraded", "stopping", ...). Asks the manager on
// its private socket first, which stays up while the system bus itself goes down at
// shutdown (root only), then on the system bus. Blocks, two seconds at most per try;
// fails with why neither answered.
Result<std::string> system_state();

}  // namespace zarn
