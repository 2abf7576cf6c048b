#pragma once
// The kill switch: our firewall table, put in before the tunnel client starts and
// left alone whatever the client does, so protection never waits on the daemon
// noticing anything. It comes out only when the user asks (a disconnect, a connect
// without it, an orderly stop, zarnd --unblock); another program that removes or
// changes it sees it put back (restore_if_changed). Every call blocks on the nft command:
// call it from the file-work pool. Shared by the daemon's state; safe from any thread.

#include <atomic>
#include <cstdint>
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

    // Taken by whoever watches for changes once it has heard one: a read-back begun
    // after it has seen that change.
    std::uint64_t change_ticket() const { return readbacks_.load(); }

    // After a change to the firewall, heard at `ticket`: reads our table back and, when
    // it is missing or differs from the plan in place, loads the plan again. Whether it
    // had to put it back; nothing to do without a plan, or when a read-back begun since
    // the ticket found it as written (our own loads are heard too). Fails when it could
    // not: the rules then count as lost until this, apply() or lift() succeeds.
    Result<bool> restore_if_changed(std::uint64_t ticket);

    // Whether the rules wished for are in force: a plan is in place and was not lost.
    bool rules_hold() const;

private:
    // Loads the plan and reads it back; the caller holds the lock.
    Result<void> load(const FirewallPlan& plan);
    // Reads our table back and compares it with the plan; the caller holds the lock.
    Result<void> read_back(const FirewallPlan& plan);

    const std::string owner_;
    mutable std::mutex state_;
    std::optional<FirewallPlan> current_;
    bool lost_ = false;                        // current_ is wished for, but another program removed it for good
    std::atomic<std::uint64_t> readbacks_{0};  // read-backs begun; read without the lock
    std::uint64_t verified_ = 0;               // the number of the last that found the plan as written
};

}  // namespace zarn
