#include "daemon/firewall/exclusion_rules.hpp"

#include <fmt/format.h>

namespace zarn {
namespace {

struct Rule {
    std::string_view chain;
    std::string body;
    std::string label;
};

struct Chain {
    std::string_view name;
    std::string_view type;
    std::string_view hook;
    std::string_view priority;
};

// Marking on a route chain makes the kernel look the route up again with the mark, so
// the policy rule can send the packet by the main table. Replies carry the mark back
// from the connection, for reverse-path filtering (with src_valid_mark). The source
// address was chosen for the tunnel before the mark re-routed the packet, so what
// leaves by another interface takes that interface's address.
constexpr Chain chains[] = {
    {"mark_outside", "route", "output", "mangle"},
    {"mark_replies", "filter", "prerouting", "mangle"},
    {"outside_source", "nat", "postrouting", "srcnat"},
};

std::vector<Rule> rules_of(const ExclusionGroup& group) {
    std::vector<Rule> rules;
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
    const std::vector<Rule> rules = rules_of(group);
    std::string out = fmt::format("add table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", exclusion_table);
    out += fmt::format("  comment \"{}\"\n", table_comment(owner));
    for (const Chain& chain : chains) {
        out += fmt::format("  chain {} {{\n", chain.name);
        out += fmt::format("    type {} hook {} priority {}; policy accept;\n", chain.type, chain.hook, chain.priority);
        for (const Rule& rule : rules) {
            if (rule.chain == chain.name) out += fmt::format("    {} comment \"{}\"\n", rule.body, rule.label);
        }
        out += "  }\n";
    }
    out += "}\n";
    return out;
}

std::string exclusion_removal_ruleset() {
    return fmt::format("add table inet {0}\ndelete table inet {0}\n", exclusion_table);
}

std::vector<ChainShape> exclusion_chains(const ExclusionGroup& group) {
    const std::vector<Rule> rules = rules_of(group);
    std::vector<ChainShape> shapes;
    for (const Chain& chain : chains) {
        ChainShape shape{.name = std::string(chain.name),
                         .hook = std::string(chain.hook),
                         .labels = {},
                         .type = std::string(chain.type),
                         .policy = "accept"};
        for (const Rule& rule : rules) {
            if (rule.chain == chain.name) shape.labels.push_back(rule.label);
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

}  // namespace zarn
