#pragma once
// Whether a server accepts a TCP connection: the check made before the tunnel client
// is started, so that a connect picks a server that answers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/host_port.hpp"
#include "core/server.hpp"
#include "daemon/async/stop_signal.hpp"
#include "daemon/tunnel/probe_limits.hpp"

namespace zarn {

// Whether a TCP connection to `target` ("host:port") opens within `limit`, name
// resolution included; the resolved addresses are tried in order. The connection is
// closed at once, with nothing sent. Never fails: every problem means "no", and so does
// `stop` (when given) being set, which ends the wait at once.
asio::awaitable<bool> tcp_reachable(std::string target, std::chrono::milliseconds limit,
                                    std::shared_ptr<StopSignal> stop = nullptr);

// tcp_reachable() for the server's connect address.
asio::awaitable<bool> route_available(Server server, std::chrono::milliseconds limit,
                                      std::shared_ptr<StopSignal> stop = nullptr);

}  // namespace zarn
