#include "daemon/firewall/exclusion_rules.hpp"

#include <fmt/format.h>

#include "daemon/firewall/nft_table_text.hpp"

namespace zarn {
namespace {

// Marking on a route chain makes the kernel look the route up again with the mark, so
// the policy rule can send the packet by the main table. Replies carry the mark back
// from the connection, for reverse-path filtering (with src_valid_mark). The source
// address was chosen for the tunnel before the mark re-routed the packet, so what
// leaves by another interface takes that interface's address.
constexpr NftChain chains[] = {
    {.name = "mark_outside", .hook = "output", .type = "route", .priority = "mangle", .policy = "accept"},
    {.name = "mark_replies", .hook = "prerouting", .type = "filter", .priority = "mangle", .policy = "accept"},
    {.name = "outside_source", .hook = "postrouting", .type = "nat", .priority = "srcnat", .policy = "accept"},
};

std::vector<NftRule> rules_of(const ExclusionGroup& group) {
    std::vector<NftRule> rules;
    // One rule per depth the group may have: nft compares the socket's ancestor at that
    // depth of the whole hierarchy, which a cgroup namespace hides from us. A socket can
    // match at its group's true depth only, so the others never match anything.
    for (const int level : group.levels) {
        rules.push_back({"mark_outside",
                         fmt::format("socket cgroupv2 level {} \"{}\" meta mark set {:#x} ct mark set {:#x}", level,
                                     group.path, outside_mark, outside_mark),
                         fmt::format("outside at depth {}", level)});
    }
    rules.push_back(
        {"mark_replies", fmt::format("ct mark {:#x} meta mark set {:#x}", outside_mark, outside_mark), "replies"});
    rules.push_back(
        {"outside_source",
         fmt::format("meta mark {:#x} oifname != \"{}\" masquerade", outside_mark, tunnel_interface_pattern),
         "source"});
    return rules;
}

}  // namespace

std::string render_exclusion_ruleset(const ExclusionGroup& group, const std::string& owner) {
    return render_table(exclusion_table, table_comment(owner), chains, rules_of(group));
}

std::string exclusion_removal_ruleset() {
    return fmt::format("add table inet {0}\ndelete table inet {0}\n", exclusion_table);
}

std::vector<ChainShape> exclusion_chains(const ExclusionGroup& group) { return table_shape(chains, rules_of(group)); }

}  // namespace zarn
