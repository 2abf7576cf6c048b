#pragma once
// Which stored server a connect uses, by route mode.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/server.hpp"
#include "daemon/async/stop_signal.hpp"
#include "daemon/store/server_store.hpp"
#include "daemon/tunnel/probe_limits.hpp"

namespace zarn {

// The indexes of the servers a connect tries, in order. In manual mode the active
// server alone, or the reason it cannot be used. In the other modes every candidate
// with credentials, the active one first as well (so it may come twice); secure mode
// keeps to trusted servers when there is any. Empty when none has credentials.
Result<std::vector<std::size_t>> connect_candidates(const ServersFile& file, ConnectMode mode);

struct ProbeLimits {
    std::chrono::milliseconds each = route_probe_limit;     // one candidate
    std::chrono::milliseconds total = route_probing_limit;  // all of them: the last gets what is left
};

// The candidates themselves, in the order of connect_candidates().
Result<std::vector<Server>> candidate_servers(const ServersFile& file, ConnectMode mode);

// The place in `candidates` of the first that accepts a TCP connection, as select_server() chooses.
asio::awaitable<Result<std::size_t>> first_reachable(std::vector<Server> candidates, ConnectMode mode,
                                                     std::shared_ptr<StopSignal> stop = nullptr,
                                                     ProbeLimits limits = {});

// Loads the stored list and chooses the first candidate that accepts a TCP connection,
// probing one at a time within `limits`. Fails as when nothing answers once the total
// is spent, or at once when `stop` (if given) is set: whoever set it knows why.
asio::awaitable<Result<Server>> select_server(ServerStore store, ConnectMode mode,
                                              std::shared_ptr<StopSignal> stop = nullptr, ProbeLimits limits = {});

}  // namespace zarn
