#pragma once
// Apps outside the VPN: a table of ours, `inet zarn_exclude`, that marks the packets of
// sockets made in one cgroup v2 group, and the policy rules that route marked packets by
// the main table instead of the tunnel's. Kept apart from the kill switch's table, which
// comes and goes with the kill switch: this one holds while apps are outside, whether
// the kill switch is on or not. The kill switch lets marked packets out (firewall_rules).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/firewall/firewall_rules.hpp"

namespace zarn {

inline constexpr std::string_view exclusion_table = "zarn_exclude";

// Routed by the main table before the tunnel client's own rules (30800 and up).
inline constexpr int outside_rule_priority = 30700;

// The group whose sockets go outside the tunnel, as nft names it.
struct ExclusionGroup {
    std::string path;         // relative to /sys/fs/cgroup, as `socket cgroupv2` takes it
    std::vector<int> levels;  // the depths it may have in the kernel's whole hierarchy
    bool operator==(const ExclusionGroup&) const = default;
};

// The `nft -f -` text that replaces our exclusion table with one for `group`,
// atomically. The table's comment names `owner`, as the kill switch's does.
std::string render_exclusion_ruleset(const ExclusionGroup& group, const std::string& owner);

// The `nft -f -` text that removes the exclusion table, whether it is there or not.
std::string exclusion_removal_ruleset();

// What render_exclusion_ruleset(group) loads, chain by chain.
std::vector<ChainShape> exclusion_chains(const ExclusionGroup& group);

}  // namespace zarn
