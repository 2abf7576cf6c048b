#pragma once
// Serving a "watch" request: the line current when the watcher joined, then a line for
// each change it has not been sent, until the client hangs up, stops taking its lines,
// or the feed closes (the daemon stops: the last line goes out first).

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "daemon/socket/client_connection.hpp"
#include "daemon/watch/watch_feed.hpp"

namespace zarn {

// The place a watch connection asks for: its client's user, from the socket (a peer whose
// user cannot be told shares one non-root user's places), and whether it has hung up.
WatchFeed::Watcher watcher_of(const Connection& connection);

// The error reply's message for a refused watcher (fixed in docs/protocol.md).
std::string refusal_message(WatchFeed::Refusal refusal);

// `timeout` is how long a line may wait for the client to take it: past that, the
// watcher is closed. The connection is left to its owner to close.
asio::awaitable<void> serve_watch(Connection& connection, WatchFeed::Subscription subscription, const WatchFeed& feed,
                                  std::chrono::milliseconds timeout);

}  // namespace zarn
