#pragma once
// The kill switch: our firewall table, put in before the tunnel client starts and
// left alone whatever the client does, so protection never waits on the daemon
// noticing anything. It comes out only when the user asks (a disconnect, a connect
// without it, an orderly stop, zarnd --unblock). Every call blocks on the nft command:
// call it from the file-work pool. Shared by the daemon's state; safe from any thread.

#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "daemon/firewall/firewall_rules.hpp"

namespace zarn {

class KillSwitch {
public:
    // `owner` (the state directory) is written into the table, so that a later start
    // knows a table left behind as its own.
    explicit KillSwitch(std::string owner) : owner_(std::move(owner)) {}

    // Replaces our table with the plan's in one transaction and reads it back. On a
    // failure whatever was in place before stays (the transaction is all or nothing).
    Result<void> apply(FirewallPlan plan);

    // Removes our table; fine when it is not there.
    Result<void> lift();

    // Removes a table that a daemon of this state directory left behind; another's is
    // left alone. Whether there was one to remove.
    Result<bool> remove_leftover();

    // The plan in place, as far as this daemon knows: nothing after lift().
    std::optional<FirewallPlan> in_place() const;

private:
    const std::string owner_;
    mutable std::mutex state_;
    std::optional<FirewallPlan> current_;
};

}  // namespace zarn
