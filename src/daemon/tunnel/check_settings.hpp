#pragma once
// What the tunnel checks are told, and what they found that the status has no room
// for. Shared through DaemonState.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/environment.hpp"

namespace zarn {

struct TunnelCheckSettings {
    // ZARN_TUNNEL_CHECK_ADDRESS: where the traffic check's probe goes, instead of the DNS
    // server resolved holds for the tunnel's link.
    std::optional<asio::ip::address> probe_address;
    // ZARN_TUNNEL_CHECK=off turns both checks off (a benchmark's baseline); on by default.
    bool enabled = true;
    // Why a setting was not taken, for the event log at start; empty when all were.
    std::vector<std::string> refused;

    static TunnelCheckSettings from(const EnvironmentLookup& lookup);
};

// The DNS check's findings for the diagnostics reply: which links and names can reach
// a resolver beside the tunnel.
class DnsFindings {
public:
    void set(std::vector<std::string> exposed) {
        std::lock_guard lock(mutex_);
        exposed_ = std::move(exposed);
    }
    std::vector<std::string> exposed() const {
        std::lock_guard lock(mutex_);
        return exposed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> exposed_;
};

}  // namespace zarn
