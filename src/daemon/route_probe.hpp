#pragma once
// Whether a server accepts a TCP connection: the check made before the tunnel client
// is started, so that a connect picks a server that answers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "server.hpp"

namespace zarn {

inline constexpr std::chrono::milliseconds route_probe_limit{2000};

struct HostAndPort {
    std::string host;  // a name or an address, without brackets
    std::string port;  // decimal, 1 to 65535
    bool operator==(const HostAndPort&) const = default;
};

// "host:port" or "[v6]:port" split at its last colon; nothing when it has no usable port.
std::optional<HostAndPort> split_host_port(std::string_view target);

// Whether a TCP connection to `target` ("host:port") opens within `limit`, name
// resolution included; the resolved addresses are tried in order. The connection is
// closed at once, with nothing sent. Never fails: every problem means "no".
asio::awaitable<bool> tcp_reachable(std::string target, std::chrono::milliseconds limit);

// tcp_reachable() for the server's connect address, within the probe limit.
asio::awaitable<bool> route_available(Server server);

}  // namespace zarn
