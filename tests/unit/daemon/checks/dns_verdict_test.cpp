#include "daemon/checks/dns_verdict.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

constexpr int tun = 7;
constexpr int wifi = 3;

// What resolved holds with the tunnel up as the client sets it: its resolver and "~.".
ResolverState tunnel_alone() {
    return {.resolv_conf_mode = "stub",
            .servers = {{.ifindex = tun, .address = "198.19.0.53"}},
            .domains = {{.ifindex = tun, .name = ".", .routing_only = true}},
            .links = {{.ifindex = tun, .name = "tun0"}}};
}

// Plus a Wi-Fi link with its router's resolver, as DHCP leaves it.
ResolverState with_wifi(std::vector<ResolverDomain> wifi_domains, bool wifi_has_servers = true) {
    ResolverState state = tunnel_alone();
    if (wifi_has_servers) {
        state.servers.push_back({.ifindex = wifi, .address = "198.18.0.1"});
        state.servers.push_back({.ifindex = wifi, .address = "2001:db8::1"});
    }
    for (ResolverDomain& domain : wifi_domains) {
        domain.ifindex = wifi;
        state.domains.push_back(domain);
    }
    state.links.insert(state.links.begin(), {.ifindex = wifi, .name = "wlan0"});
    return state;
}

struct Case {
    const char* what;
    ResolverState state;
    bool port_53_refused_outside;
    std::string_view dns;
    std::vector<std::string> exposed;
};

TEST(DnsVerdict, FollowsResolvedsRoutingOfEveryName) {
    ResolverState global_servers = tunnel_alone();
    global_servers.servers.insert(global_servers.servers.begin(), {.ifindex = 0, .address = "198.18.0.9"});
    ResolverState global_domain = global_servers;
    global_domain.domains.push_back({.ifindex = 0, .name = "lan.example", .routing_only = false});
    ResolverState foreign = tunnel_alone();
    foreign.resolv_conf_mode = "foreign";
    ResolverState uplink = tunnel_alone();
    uplink.resolv_conf_mode = "uplink";
    ResolverState static_mode = tunnel_alone();
    static_mode.resolv_conf_mode = "static";
    ResolverState without_root = tunnel_alone();
    without_root.domains = {{.ifindex = tun, .name = "corp.example", .routing_only = true}};
    ResolverState without_servers = tunnel_alone();
    without_servers.servers.clear();
    ResolverState wifi_root = with_wifi({{.name = ".", .routing_only = true}});

    const Case cases[] = {
        {"the tunnel alone", tunnel_alone(), false, "tunnel", {}},
        {"resolv.conf the static file of resolved", static_mode, false, "tunnel", {}},
        {"a Wi-Fi search domain beside ~.",
         with_wifi({{.name = "fritz.box"}}),
         false,
         "exposed",
         {"wlan0: fritz.box via 198.18.0.1, 2001:db8::1"}},
        {"the same, with the kill switch refusing port 53", with_wifi({{.name = "fritz.box"}}), true, "tunnel", {}},
        {"two domains on the link: a line each",
         with_wifi({{.name = "fritz.box"}, {.name = "corp.example", .routing_only = true}}),
         false,
         "exposed",
         {"wlan0: fritz.box via 198.18.0.1, 2001:db8::1", "wlan0: corp.example via 198.18.0.1, 2001:db8::1"}},
        // ~. is a claim of every name; a default route only takes names nobody claims.
        {"a default route without domains beside ~.", with_wifi({}), false, "tunnel", {}},
        {"~. on another link shares every name",
         wifi_root,
         false,
         "exposed",
         {"wlan0: names no domain claims via 198.18.0.1, 2001:db8::1"}},
        {"global servers in resolved.conf, no global domain", global_servers, false, "tunnel", {}},
        {"a global domain with the global servers",
         global_domain,
         false,
         "exposed",
         {"global: lan.example via 198.18.0.9"}},
        {"a domain on a link without servers routes nothing",
         with_wifi({{.name = "corp.example"}}, false),
         false,
         "tunnel",
         {}},
        {"resolv.conf foreign", foreign, false, "unknown", {}},
        {"resolv.conf lists the uplink's servers", uplink, true, "unknown", {}},
        {"the tunnel without ~.", without_root, false, "unknown", {}},
        {"the tunnel without servers", without_servers, false, "unknown", {}},
    };
    for (const Case& c : cases) {
        const DnsVerdict verdict = judge_dns(c.state, tun, c.port_53_refused_outside);
        EXPECT_EQ(verdict.dns, c.dns) << c.what;
        EXPECT_EQ(verdict.exposed, c.exposed) << c.what;
    }
    // No tunnel link (not connected, or its device not found yet).
    EXPECT_EQ(judge_dns(tunnel_alone(), 0, false).dns, "unknown");

    // The traffic check's probe asks the tunnel's own servers, never the Wi-Fi's.
    ResolverState two_servers = with_wifi({{.name = "fritz.box"}});
    two_servers.servers.push_back({.ifindex = tun, .address = "2001:db8::53"});
    EXPECT_EQ(tunnel_dns_servers(two_servers, tun), (std::vector<std::string>{"198.19.0.53", "2001:db8::53"}));
    EXPECT_TRUE(tunnel_dns_servers(two_servers, 0).empty());
}

}  // namespace
}  // namespace zarn
