#pragma once
// Where the machine's DNS queries can go, judged from systemd-resolved's routing of
// them: every name into the tunnel (or nowhere), or some names to a resolver beside it.

#include <string>
#include <string_view>
#include <vector>

#include "daemon/checks/resolver_state.hpp"

namespace zarn {

struct DnsVerdict {
    std::string_view dns;              // one of dns_states
    std::vector<std::string> exposed;  // "wlan0: fritz.box via 192.168.178.1", one per link and name
};

// "tunnel" when /etc/resolv.conf goes through resolved (stub or static), the tunnel's
// link has servers and the "." routing domain, and either no other link (nor the global
// setting) can receive a query or `port_53_refused_outside` (the kill switch refuses DNS
// beside the tunnel, so such a query fails instead of leaking). "exposed" when some name
// can reach another resolver, with the lines that say which. "unknown" otherwise.
DnsVerdict judge_dns(const ResolverState& state, int tunnel_ifindex, bool port_53_refused_outside);

// The servers resolved holds for the tunnel's link: where the traffic check sends its probe.
std::vector<std::string> tunnel_dns_servers(const ResolverState& state, int tunnel_ifindex);

}  // namespace zarn
