#include "daemon/firewall/firewall_rules.hpp"

#include <fmt/format.h>

#include "core/ip_literal.hpp"
#include "daemon/firewall/nft_table_text.hpp"

namespace zarn {
namespace {

// The local networks that smart routing keeps outside the tunnel (the config's
// excluded_routes), by family.
constexpr std::string_view lan_v4 = "0.0.0.0/8, 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3";
constexpr std::string_view lan_v6 = "::1/128, fc00::/7, fe80::/10";

// Where everything not let through ends: refused at once, so applications fail
// rather than hang. The base chains' drop policy stays behind it as the last word.
constexpr NftChain chains[] = {{.name = "refuse", .hook = ""},
                               {.name = "output", .hook = "output"},
                               {.name = "input", .hook = "input"},
                               {.name = "forward", .hook = "forward"}};

std::vector<NftRule> rules_of(const FirewallPlan& plan) {
    const std::string tunnel = fmt::format("\"{}\"", tunnel_interface_pattern);
    std::vector<NftRule> rules{
        {"refuse", "meta l4proto tcp reject with tcp reset", "refuse tcp"},
        {"refuse", "reject with icmpx admin-prohibited", "refuse other"},

        {"output", "oifname \"lo\" accept", "loopback"},
        {"output", "oifname " + tunnel + " accept", "tunnel"},
        // Apps outside the VPN, by the user's choice: their packets are marked before
        // this chain sees them.
        {"output", fmt::format("meta mark {:#x} accept", outside_mark), "apps outside"},
        // What a link needs, and no more: none of it may carry a datagram beyond the link.
        // A DHCPv4 renewal goes unicast to its server: with smart routing the LAN rule lets
        // it through; without it the client rebinds by broadcast, as a lease allows.
        {"output", "udp sport 68 ip daddr 255.255.255.255 udp dport 67 accept", "dhcp"},
        {"output", "ip6 saddr fe80::/10 udp sport 546 ip6 daddr { ff02::1:2, ff05::1:3 } udp dport 547 accept",
         "dhcpv6"},
        {"output",
         "ip6 daddr { fe80::/10, ff00::/8 } icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
         "accept",
         "ndp"},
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

    std::vector<NftRule> input{
        {"input", "iifname \"lo\" accept", "loopback"},
        {"input", "iifname " + tunnel + " accept", "tunnel"},
        // Replies to apps outside the VPN: their connections left with the tunnel's address
        // as source, so an answer comes back to that address by another interface, which
        // the next rule drops. Only the connections those apps opened carry this mark.
        {"input", fmt::format("ct direction reply ct mark {:#x} accept", outside_mark), "apps outside"},
        // The kernel takes a packet for any of its addresses on any interface, so a LAN
        // neighbour could reach the tunnel's own address, or slip into the tunnel's
        // connections, from beside the tunnel. The client sets that address and we never
        // learn it: fib drops whatever is addressed here but not to the interface it came
        // in on. Dropped, not refused: an answer would tell the sender the address is ours.
        // Broadcast, multicast and a DHCP offer to an address not yet set are not local.
        {"input", "fib daddr type local fib daddr . iif type != local drop", "addressed to another interface"},
        // Only replies: output lets nothing through for being established, so a
        // connection opened before the rules cannot carry on beside the tunnel.
        {"input", "ct state established,related accept", "replies"},
        {"input", "udp sport 67 udp dport 68 accept", "dhcp"},
        {"input", "udp sport 547 udp dport 546 accept", "dhcpv6"},
        // Hop limit 255 proves a message was sent on this link (RFC 4861). Router
        // advertisements come from a link-local address; a neighbour's may come from any.
        {"input", "ip6 saddr fe80::/10 ip6 hoplimit 255 icmpv6 type nd-router-advert accept", "router advert"},
        {"input", "ip6 hoplimit 255 icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept", "ndp"},
    };
    if (plan.lan_bypass) {
        // The local networks bypass the tunnel both ways: SSH, printing and file sharing
        // reach this machine as they would without the kill switch.
        input.push_back({"input", fmt::format("ip saddr {{ {} }} accept", lan_v4), "lan"});
        input.push_back({"input", fmt::format("ip6 saddr {{ {} }} accept", lan_v6), "lan v6"});
    }
    input.push_back({"input", "goto refuse", "the rest"});
    const NftRule forward[] = {
        {"forward", "iifname " + tunnel + " accept", "from the tunnel"},
        {"forward", "oifname " + tunnel + " accept", "into the tunnel"},
        {"forward", "goto refuse", "the rest"},
    };
    rules.insert(rules.end(), input.begin(), input.end());
    rules.insert(rules.end(), std::begin(forward), std::end(forward));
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
    return render_table(firewall_table, table_comment(owner), chains, rules_of(plan));
}

std::string removal_ruleset() { return fmt::format("add table inet {0}\ndelete table inet {0}\n", firewall_table); }

std::vector<ChainShape> expected_chains(const FirewallPlan& plan) { return table_shape(chains, rules_of(plan)); }

}  // namespace zarn
