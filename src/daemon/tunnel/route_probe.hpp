#pragma once
// Whether a server accepts a TCP connection: the check made before the tunnel client
// is started, so that a connect picks a server that answers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/host_port.hpp"
#include "core/server.hpp"

namespace zarn {

inline constexpr std::chrono::milliseconds route_probe_limit{2000};

// Whether a TCP connection to `target` ("host:port") opens within `limit`, name
// resolution included; the resolved addresses are tried in order. The connection is
// closed at once, with nothing sent. Never fails: every problem means "no".
asio::awaitable<bool> tcp_reachable(std::string target, std::chrono::milliseconds limit);

// tcp_reachable() for the server's connect address, within the probe limit.
asio::awaitable<bool> route_available(Server server);

}  // namespace zarn
