/*
 * Splits a target at the colon before its port and accepts it only when the port is a whole
 * decimal number within range.
 */
#include "core/host_port.hpp"

#include <charconv>

namespace zarn {

std::optional<HostAndPort> split_host_port(std::string_view target) {
    std::string_view host;
    std::string_view port;
    if (target.starts_with('[')) {
        const auto close = target.find(']');
        // A closing bracket at the very end makes the one-character substr empty, so "[::1]" is
        // refused here.
        if (close == std::string_view::npos || target.substr(close + 1, 1) != ":") return std::nullopt;
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
    }
    unsigned value = 0;
    // Overflow sets error, and stopping early, as in "80x", leaves end short of the text.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || error != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535)
        return std::nullopt;
    return HostAndPort{std::string(host), std::string(port)};
}

}  // namespace zarn
