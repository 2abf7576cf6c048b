#pragma once
// What sends the group's traffic beside the tunnel, put in and taken out as one: our
// exclusion table (exclusion_rules), the policy rules that route marked packets by the
// main table (IPv4 and IPv6), and src_valid_mark, without which strict reverse-path
// filtering drops the replies. Every call blocks on `nft` or `ip`: call it from the
// file-work pool. Safe from any thread.

#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "daemon/firewall/exclusion_rules.hpp"

namespace zarn {

class ExclusionTable {
public:
    // `owner` (the state directory) is written into the table, as the kill switch does.
    explicit ExclusionTable(std::string owner) : owner_(std::move(owner)) {}

    // Loads the table for `group`, reads it back, and puts the policy rules and the
    // sysctl in place. A failure leaves whatever was in place before.
    Result<void> apply(ExclusionGroup group);

    // Removes the table and the policy rules; fine when they are not there.
    Result<void> remove();

    // Removes a table that a daemon of this state directory left behind, with the policy
    // rules; another's is left alone. Whether there was one.
    Result<bool> remove_leftover();

    // After a change to the firewall: reads the table back and loads it again when it is
    // missing or differs. Whether it had to; nothing to do when none is in place.
    Result<bool> restore_if_changed();

    std::optional<ExclusionGroup> in_place() const;

private:
    Result<void> load(const ExclusionGroup& group);  // the caller holds the lock
    Result<void> read_back(const ExclusionGroup& group) const;
    Result<void> remove_all();  // the caller holds the lock

    const std::string owner_;
    mutable std::mutex state_;
    std::optional<ExclusionGroup> current_;
};

}  // namespace zarn
