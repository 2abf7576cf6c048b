#pragma once
// How long a TCP connection to a server takes to open: the latency the server list shows.

#include <chrono>
#include <string>
#include <string_view>

#include "core/protocol.hpp"
#include "ui/gateways/outcome.hpp"

namespace zarn::ui {

inline constexpr std::chrono::milliseconds latency_probe_limit{1200};

// What the probe connects to: the server's trimmed address, else its trimmed host, with
// ":443" when it names no port (as the daemon's own route probe does).
std::string latency_target(const ServerView& server);

// Resolves `target` ("host:port" or "[v6]:port", blocking), connects to the first address
// within `limit` and closes at once, sending nothing. Errors: "resolve failed: …",
// "no endpoint address", "unreachable: …".
Outcome<std::chrono::nanoseconds> probe_latency(std::string_view target,
                                                std::chrono::milliseconds limit = latency_probe_limit);

}  // namespace zarn::ui
