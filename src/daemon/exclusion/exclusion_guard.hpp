#pragma once
// Keeps the rules for apps outside the VPN in place while the group holds processes:
// another program's flush of the firewall, or a change to our table, is heard and undone.

#include <asio/awaitable.hpp>

#include "daemon/daemon_state.hpp"

namespace zarn {

// Runs until the daemon stops or the firewall can no longer be watched (logged).
asio::awaitable<void> keep_exclusion_in_place(DaemonState state);

}  // namespace zarn
