#pragma once
// The requests that bring the tunnel up and down.

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

struct DaemonState;

// Both take a copy of the state, which they hand on to connect() and disconnect().

// "connect": the "connecting" status; a failure is also told to the event log.
asio::awaitable<Result<IpcResponse>> handle_connect(DaemonState state, request::Connect request);
// "disconnect": the initial status. Never fails.
asio::awaitable<Result<IpcResponse>> handle_disconnect(DaemonState state);

}  // namespace zarn
