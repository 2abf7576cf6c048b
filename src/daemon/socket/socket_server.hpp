#pragma once
// Serving the daemon's listening socket: accepting connections and serving one
// exchange on each, within the time and memory bounds of SocketLimits.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/error.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/socket/socket_limits.hpp"

namespace zarn {

// Accepts until the acceptor is closed (then it ends with success) or accepting fails
// for good; each connection is served by a task of its own, within `limits`.
asio::awaitable<Result<void>> accept_loop(asio::local::stream_protocol::acceptor& acceptor, DaemonState state,
                                          SocketLimits limits);

}  // namespace zarn
