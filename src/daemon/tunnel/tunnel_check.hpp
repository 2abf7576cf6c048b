#pragma once
// The checks that a "connected" tunnel is what it claims: that traffic flows through it
// (the TUN device's counters once a second, a DNS probe through the device when they
// cannot tell) and where the machine's DNS queries go (systemd-resolved's routing of
// them). One check runs with each started client and ends with it; its findings go into
// the status's `traffic` and `dns`, and one event-log line for each change.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "daemon/daemon_state.hpp"
#include "daemon/tunnel/child_process.hpp"

namespace zarn {

// Why the check stopped a client, for its supervisor's status: set before the kill.
class CheckVerdict {
public:
    void stopped_because(std::string why) {
        std::lock_guard lock(mutex_);
        why_ = std::move(why);
    }
    std::optional<std::string> why_stopped() const {
        std::lock_guard lock(mutex_);
        return why_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> why_;
};

struct CheckedClient {
    std::shared_ptr<ChildProcess> process;
    // The highest interface index before it started: a TUN link above it can be its own.
    int links_before = 0;
    // With automatic recovery a stalled tunnel counts as a failed client: the check stops it.
    bool reconnect = false;
    std::shared_ptr<CheckVerdict> verdict;
};

// Starts the check of `client` on `executor`; it ends once the client is no longer the
// held one, or has exited.
void check_tunnel(asio::any_io_executor executor, DaemonState state, CheckedClient client);

// The status message's tail while traffic is stalled, and the reason a stopped client gives.
std::string no_traffic_text(std::chrono::seconds silent);

}  // namespace zarn
