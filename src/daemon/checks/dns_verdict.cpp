#include "daemon/checks/dns_verdict.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/protocol.hpp"

// How resolved routes a query (its dns_scope_good_domain and RESOLVED-VPNS.md): each link
// that has servers, and the global setting (ifindex 0) when it has servers, is a scope. A
// scope whose search or routing domain is a suffix of the name claims it with the length of
// its longest such domain in labels ("." counts zero); only the scopes with the longest
// claim get the query, in parallel when they tie. A scope that claims nothing is asked
// only when no scope claims the name at all, and then only if it is a default route (the
// global scope always is). So the tunnel's "~." claims every name with length zero:
//  - a default route beside it, on a link without domains, never gets a query: "~." is a
//    claim and the default route is only the fallback for names nobody claims. It is not
//    exposed (seen with resolved 252: a resolver on such a link heard nothing, and heard
//    the names of a search domain as soon as the link had one);
//  - a domain of another link (other than ".") claims its names with a longer suffix and
//    wins them, or ties with the tunnel's own domain of the same name and shares them;
//  - "." on another link ties with the tunnel's "~." on every name nothing longer claims;
//  - a link without servers has no scope, so its domains route nothing. A link with
//    servers that is down has none yet either, but is judged as if up: it takes queries
//    the moment it comes up, before the next reading.
// A true search domain also makes its link claim single-label names, but resolved qualifies
// those with that very domain first, so its line already says where they go.

namespace zarn {
namespace {

constexpr int global_setting = 0;
constexpr std::string_view every_unclaimed_name = "names no domain claims";

bool managed(std::string_view mode) { return mode == "stub" || mode == "static"; }

std::vector<std::string> servers_of(const ResolverState& state, int ifindex) {
    std::vector<std::string> found;
    for (const ResolverServer& server : state.servers)
        if (server.ifindex == ifindex) found.push_back(server.address);
    return found;
}

bool is_root(std::string_view domain) { return domain == "." || domain.empty(); }

bool has_root_domain(const ResolverState& state, int ifindex) {
    return std::ranges::any_of(
        state.domains, [&](const ResolverDomain& domain) { return domain.ifindex == ifindex && is_root(domain.name); });
}

std::string name_of(const ResolverState& state, int ifindex) {
    if (ifindex == global_setting) return "global";
    for (const ResolverLink& link : state.links)
        if (link.ifindex == ifindex) return link.name;
    return std::to_string(ifindex);
}

// The names another scope can take from the tunnel's "~.", each once, in resolved's order.
std::vector<std::string> names_taken(const ResolverState& state, int ifindex) {
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    };
    for (const ResolverDomain& domain : state.domains) {
        if (domain.ifindex != ifindex) continue;
        if (is_root(domain.name)) {
            add(std::string(every_unclaimed_name));
        } else {
            std::string name = domain.name;
            if (name.ends_with('.')) name.pop_back();
            add(std::move(name));
        }
    }
    return names;
}

}  // namespace

DnsVerdict judge_dns(const ResolverState& state, int tunnel_ifindex, bool port_53_refused_outside) {
    if (!managed(state.resolv_conf_mode) || tunnel_ifindex <= 0) return {.dns = dns_states::unknown, .exposed = {}};
    if (servers_of(state, tunnel_ifindex).empty() || !has_root_domain(state, tunnel_ifindex))
        return {.dns = dns_states::unknown, .exposed = {}};

    std::set<int> others;
    for (const ResolverServer& server : state.servers)
        if (server.ifindex != tunnel_ifindex) others.insert(server.ifindex);

    std::vector<std::string> exposed;
    for (const int ifindex : others) {
        const std::vector<std::string> servers = servers_of(state, ifindex);
        const std::string via = fmt::format("{}", fmt::join(servers, ", "));
        for (const std::string& names : names_taken(state, ifindex))
            exposed.push_back(fmt::format("{}: {} via {}", name_of(state, ifindex), names, via));
    }
    if (exposed.empty() || port_53_refused_outside) return {.dns = dns_states::tunnel, .exposed = {}};
    return {.dns = dns_states::exposed, .exposed = std::move(exposed)};
}

std::vector<std::string> tunnel_dns_servers(const ResolverState& state, int tunnel_ifindex) {
    if (tunnel_ifindex <= 0) return {};
    return servers_of(state, tunnel_ifindex);
}

}  // namespace zarn
