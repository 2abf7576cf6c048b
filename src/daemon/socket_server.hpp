#pragma once
// Serving the daemon's listening socket: accepting connections and serving one
// exchange on each.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "daemon_state.hpp"
#include "error.hpp"

namespace zarn {

// Longest request line served, line feed included; anything longer is dropped
// unanswered so that one client cannot make the daemon hold unbounded memory.
inline constexpr std::size_t max_request_line = 1024 * 1024 + 1;

// Accepts until accepting fails for good; each connection is served by a task of its own.
asio::awaitable<Result<void>> accept_loop(asio::local::stream_protocol::acceptor& acceptor, DaemonState state);

// One exchange: read one request line, answer it, close. A line that is not a valid
// request is dropped without a reply.
asio::awaitable<void> handle_stream(asio::local::stream_protocol::socket socket, DaemonState state);

}  // namespace zarn
