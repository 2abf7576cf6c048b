#pragma once
// Apps outside the VPN, as the daemon runs them: who may move which process, the move
// itself (a systemd scope, or the group's directory without systemd), and the rules
// that must hold while the group exists. Every call blocks on files, the bus or the
// network's commands: call it from the file-work pool. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/caller.hpp"
#include "daemon/exclusion/exclusion_settings.hpp"
#include "daemon/firewall/exclusion_table.hpp"

namespace zarn {

inline constexpr std::string_view exclusion_switched_off =
    "apps outside the VPN are turned off on this machine (ZARN_EXCLUSION=off)";

class Exclusion {
public:
    // `owner` names the state directory in the table; `daemon_pid` is never moved.
    Exclusion(ExclusionSettings settings, std::string owner, pid_t daemon_pid, bool systemd);

    // Why an exclude would be refused now: the administrator's switch, or no cgroup2.
    std::optional<std::string> unavailable() const;

    // Moves `pid` outside the VPN when `caller` may: root, or the user that owns it
    // whole. The text for the reply, which says whether sockets it had stay inside.
    Result<std::string> exclude(pid_t pid, Caller caller);

    // The processes outside the VPN now running: the caller's own, or all for root.
    std::vector<ExcludedApp> list(Caller caller) const;

    // At start: the rules again for a group that still holds processes (zarnd was
    // restarted under them), or what a predecessor left removed.
    Result<void> start_up();

    // On a stop that is not a restart: the rules removed. The processes stay in the
    // group, and a later start puts the rules back for them.
    Result<void> shut_down();

    // After a change to the firewall; see ExclusionTable::restore_if_changed.
    Result<bool> restore_if_changed();

private:
    // The cgroup2 mount and the group's directory below it, or why there are none.
    struct Place {
        std::filesystem::path mount;
        std::filesystem::path directory;
    };
    Result<Place> place() const;
    // The rules for the group as it is now (made again: a new inode); the lock is held.
    Result<void> rules_for(const Place& place);

    const ExclusionSettings settings_;
    const pid_t daemon_pid_;
    const bool systemd_;
    ExclusionTable table_;
    mutable std::mutex moving_;       // one exclude at a time
    std::uint64_t loaded_inode_ = 0;  // the group nft resolved when the rules loaded
};

}  // namespace zarn
