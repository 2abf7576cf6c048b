#pragma once
// The kill switch's firewall: one nftables table of ours, `inet zarn`, written as one
// transaction that replaces it whole. Its chains drop by default and let out only what
// the tunnel itself needs, so traffic cannot leave outside the tunnel whether or not
// the tunnel client runs. Each rule carries a label (its comment), so that reading the
// table back can tell whether it is the one written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

inline constexpr std::string_view firewall_table = "zarn";

// How the tunnel client names its TUN device. Matched by name, so the rule loads
// before the device exists and holds when the client makes it again.
inline constexpr std::string_view tunnel_interface_pattern = "tun*";

// The packet mark of apps outside the VPN (exclusion_rules): only the exclusion table,
// or a program that could remove this table anyway (CAP_NET_ADMIN), sets it ("ZR").
inline constexpr std::uint32_t outside_mark = 0x5a52;

struct FirewallEndpoint {
    std::string address;  // an IPv4 or IPv6 address, without brackets
    std::uint16_t port = 443;
    std::string name;  // the host name it was resolved from; empty for an address as stored
    bool operator==(const FirewallEndpoint&) const = default;
};

struct FirewallPlan {
    std::vector<FirewallEndpoint> endpoints;  // the server in use, or every candidate while probing
    bool lan_bypass = false;                  // smart routing: the local networks stay reachable (but not their DNS)
    bool operator==(const FirewallPlan&) const = default;
};

// One chain as it must read back: its hook (empty for a chain jumped to), its rules'
// labels in order, and for a hooked chain its type and policy.
struct ChainShape {
    std::string name;
    std::string hook;
    std::vector<std::string> labels;
    std::string type = "filter";
    std::string policy = "drop";
    bool operator==(const ChainShape&) const = default;
};

// The `nft -f -` text that replaces our table with the plan's, atomically. The table's
// comment names `owner`, the state directory of the daemon that writes it.
std::string render_ruleset(const FirewallPlan& plan, const std::string& owner);

// The `nft -f -` text that removes our table, whether it is there or not.
std::string removal_ruleset();

// The comment our table carries: it names the daemon that wrote it.
std::string table_comment(const std::string& owner);

// What render_ruleset(plan) loads, chain by chain.
std::vector<ChainShape> expected_chains(const FirewallPlan& plan);

}  // namespace zarn
