#pragma once
// Keeps the kill switch's table as written for as long as the daemon runs: another
// program's flush or change (a firewall service restarted, a firewall manager's reload)
// is undone at once and logged, and while it cannot be undone the status says so
// rather than claim protection it does not have.

#include <asio/awaitable.hpp>

#include "daemon/daemon_state.hpp"

namespace zarn {

// Watches nftables until the daemon stops; only looks at our table while the user's
// rules are in place. Spawn it once, detached: it ends with the event loop.
asio::awaitable<void> keep_table_in_place(DaemonState state);

}  // namespace zarn
