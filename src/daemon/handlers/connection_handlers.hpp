#pragma once
// The requests that bring the tunnel up and down.

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/async/stop_signal.hpp"

namespace zarn {

struct DaemonState;

// Both take a copy of the state, which they hand on to connect() and disconnect().

// "connect": the "connecting" status; a failure is also told to the event log. Its work
// stops, short of a started client, once `client_gone` is set.
asio::awaitable<Result<IpcResponse>> handle_connect(DaemonState state, request::Connect request,
                                                    std::shared_ptr<StopSignal> client_gone);
// "disconnect": the initial status. Never fails.
asio::awaitable<Result<IpcResponse>> handle_disconnect(DaemonState state);

}  // namespace zarn
