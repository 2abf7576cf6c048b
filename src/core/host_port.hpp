#pragma once
// A TCP target written "host:port" or "[v6]:port", taken apart the same way by every
// program that probes a server.

#include <optional>
#include <string>
#include <string_view>

namespace zarn {

struct HostAndPort {
    std::string host;  // a name or an address, without brackets
    std::string port;  // decimal, 1 to 65535
    bool operator==(const HostAndPort&) const = default;
};

// "host:port" or "[v6]:port" split at its last colon; nothing when it has no host or
// no usable port.
std::optional<HostAndPort> split_host_port(std::string_view target);

}  // namespace zarn
