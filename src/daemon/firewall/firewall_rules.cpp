#include "daemon/firewall/firewall_rules.hpp"

#include <fmt/format.h>

#include "core/ip_literal.hpp"

namespace zarn {
namespace {

// The local networks that smart routing keeps outside the tunnel (the config's
// excluded_routes), by family.
constexpr std::string_view lan_v4 = "0.0.0.0/8, 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3";
constexpr std::string_view lan_v6 = "::1/128, fc00::/7, fe80::/10";

struct Rule {
    std::string_view chain;
    std::string body;
    std::string label;
};

struct Chain {
    std::string_view name;
    std::string_view hook;  // empty: a regular chain, reached by goto
};

// Where everything not let through ends: refused at once, so applications fail
// rather than hang. The base chains' drop policy stays behind it as the last word.
constexpr Chain chains[] = {{"refuse", ""}, {"output", "output"}, {"input", "input"}, {"forward", "forward"}};

std::vector<Rule> rules_of(const FirewallPlan& plan) {
    const std::string tunnel = fmt::format("\"{}\"", tunnel_interface_pattern);
    std::vector<Rule> rules{
        {"refuse", "meta l4proto tcp reject with tcp reset", "refuse tcp"},
        {"refuse", "reject with icmpx admin-prohibited", "refuse other"},

        {"output", "oifname \"lo\" accept", "loopback"},
        {"output", "oifname " + tunnel + " accept", "tunnel"},
        {"output", "udp sport 68 udp dport 67 accept", "dhcp"},
        {"output", "udp sport 546 udp dport 547 accept", "dhcpv6"},
        {"output", "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept", "ndp"},
    };
    // Root's sockets only: the tunnel client runs as root, and no user's program may
    // use the endpoint's address to get out beside the tunnel.
    for (const FirewallEndpoint& endpoint : plan.endpoints) {
        const char* family = is_ipv4_literal(endpoint.address)   ? "ip"
                             : is_ipv6_literal(endpoint.address) ? "ip6"
                                                                 : nullptr;
        if (family == nullptr) continue;  // never a name: only addresses reach the plan
        rules.push_back({"output",
                         fmt::format("meta skuid 0 {} daddr {} meta l4proto {{ tcp, udp }} th dport {} accept", family,
                                     endpoint.address, endpoint.port),
                         "endpoint"});
    }
    if (plan.lan_bypass) {
        // The local networks bypass the tunnel, but their resolvers must not learn
        // what the machine looks up.
        rules.push_back({"output",
                         fmt::format("ip daddr {{ {} }} meta l4proto {{ tcp, udp }} th dport 53 goto refuse", lan_v4),
                         "lan dns"});
        rules.push_back({"output",
                         fmt::format("ip6 daddr {{ {} }} meta l4proto {{ tcp, udp }} th dport 53 goto refuse", lan_v6),
                         "lan dns v6"});
        rules.push_back({"output", fmt::format("ip daddr {{ {} }} accept", lan_v4), "lan"});
        rules.push_back({"output", fmt::format("ip6 daddr {{ {} }} accept", lan_v6), "lan v6"});
    }
    rules.push_back({"output", "goto refuse", "the rest"});

    const std::vector<Rule> inbound{
        {"input", "iifname \"lo\" accept", "loopback"},
        {"input", "iifname " + tunnel + " accept", "tunnel"},
        // Only replies: output lets nothing through for being established, so a
        // connection opened before the rules cannot carry on beside the tunnel.
        {"input", "ct state established,related accept", "replies"},
        {"input", "udp sport 67 udp dport 68 accept", "dhcp"},
        {"input", "udp sport 547 udp dport 546 accept", "dhcpv6"},
        {"input", "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept", "ndp"},
        {"input", "goto refuse", "the rest"},
        {"forward", "iifname " + tunnel + " accept", "from the tunnel"},
        {"forward", "oifname " + tunnel + " accept", "into the tunnel"},
        {"forward", "goto refuse", "the rest"},
    };
    rules.insert(rules.end(), inbound.begin(), inbound.end());
    return rules;
}

// nft strings are double-quoted with no escapes: the owner goes in with its quotes and
// backslashes left out, cut to fit the 128-byte comment.
std::string comment_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') out += c;
        if (out.size() == 120) break;
    }
    return out;
}

}  // namespace

std::string table_comment(const std::string& owner) { return comment_text("zarnd " + owner); }

std::string render_ruleset(const FirewallPlan& plan, const std::string& owner) {
    const std::vector<Rule> rules = rules_of(plan);
    std::string out = fmt::format("add table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", firewall_table);
    out += fmt::format("  comment \"{}\"\n", table_comment(owner));
    for (const Chain& chain : chains) {
        out += fmt::format("  chain {} {{\n", chain.name);
        if (!chain.hook.empty())
            out += fmt::format("    type filter hook {} priority filter; policy drop;\n", chain.hook);
        for (const Rule& rule : rules) {
            if (rule.chain == chain.name) out += fmt::format("    {} comment \"{}\"\n", rule.body, rule.label);
        }
        out += "  }\n";
    }
    out += "}\n";
    return out;
}

std::string removal_ruleset() { return fmt::format("add table inet {0}\ndelete table inet {0}\n", firewall_table); }

std::vector<ChainShape> expected_chains(const FirewallPlan& plan) {
    const std::vector<Rule> rules = rules_of(plan);
    std::vector<ChainShape> shapes;
    for (const Chain& chain : chains) {
        ChainShape shape{.name = std::string(chain.name), .hook = std::string(chain.hook), .labels = {}};
        for (const Rule& rule : rules) {
            if (rule.chain == chain.name) shape.labels.push_back(rule.label);
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

}  // namespace zarn
