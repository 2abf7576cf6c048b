#pragma once
// Which stored server a connect uses, by route mode.

#include <cstddef>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/server.hpp"
#include "daemon/store/server_store.hpp"

namespace zarn {

// The indexes of the servers a connect tries, in order. In manual mode the active
// server alone, or the reason it cannot be used. In the other modes every candidate
// with credentials, the active one first as well (so it may come twice); secure mode
// keeps to trusted servers when there is any. Empty when none has credentials.
Result<std::vector<std::size_t>> connect_candidates(const ServersFile& file, ConnectMode mode);

// Loads the stored list and chooses the first candidate that accepts a TCP connection,
// probing one at a time.
asio::awaitable<Result<Server>> select_server(ServerStore store, ConnectMode mode);

}  // namespace zarn
