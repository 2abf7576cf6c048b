#pragma once

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

struct DaemonState;

// "status": a copy of the live connection status.
asio::awaitable<Result<IpcResponse>> handle_status(DaemonState& state);

// "watch" keeps its connection open, so the socket server serves it itself; one that
// reaches the table came without a connection of its own and is refused.
asio::awaitable<Result<IpcResponse>> handle_watch_elsewhere();

}  // namespace zarn
