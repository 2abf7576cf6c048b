#pragma once
// How long a connect may spend looking for a server that answers. A header of its own,
// so that the end-to-end tests can size their cases by it without the daemon's code.

#include <chrono>

namespace zarn {

// One server's probe: long enough for a slow handshake, short enough to move on from a
// server whose address drops the handshake.
inline constexpr std::chrono::milliseconds route_probe_limit{2000};
// All the probes of one connect together: a long list of silent servers must not hold
// the connect, and the disconnect or connect queued behind it, for minutes or hours.
inline constexpr std::chrono::milliseconds route_probing_limit{30'000};

}  // namespace zarn
