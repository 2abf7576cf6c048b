#pragma once
// Serving a "watch" request: the line current when the watcher joined, then a line for
// each change it has not been sent, until the client hangs up, stops taking its lines,
// or the feed closes (the daemon stops: the last line goes out first).

#include <chrono>

#include <asio/awaitable.hpp>

#include "daemon/socket/client_connection.hpp"
#include "daemon/watch/watch_feed.hpp"

namespace zarn {

// `timeout` is how long a line may wait for the client to take it: past that, the
// watcher is closed. The connection is left to its owner to close.
asio::awaitable<void> serve_watch(Connection& connection, WatchFeed::Subscription subscription, const WatchFeed& feed,
                                  std::chrono::milliseconds timeout);

}  // namespace zarn
