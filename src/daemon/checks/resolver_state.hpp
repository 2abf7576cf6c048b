#pragma once
// What systemd-resolved says about where queries go: how /etc/resolv.conf uses it, and
// for each link its DNS servers and its search and routing domains. These properties
// send no change signal, so callers read them again when they need them.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace zarn {

// ifindex 0 is resolved's global setting (resolved.conf), which every link shares.
struct ResolverServer {
    int ifindex = 0;
    std::string address;  // as text: "198.19.0.53", "2001:db8::53"

    bool operator==(const ResolverServer&) const = default;
};

struct ResolverDomain {
    int ifindex = 0;
    std::string name;           // "." for the routing domain that claims every name
    bool routing_only = false;  // "~corp.example": routes queries, never completes a name

    bool operator==(const ResolverDomain&) const = default;
};

// A link's DefaultRoute is not read: beside the tunnel's "~.", which claims every name,
// a default route is never asked (it serves only names no scope claims), so it never
// changes where a query can go.
struct ResolverLink {
    int ifindex = 0;
    std::string name;  // "wlan0"; the index as text when the link has gone

    bool operator==(const ResolverLink&) const = default;
};

struct ResolverState {
    // ResolvConfMode: "stub", "static", "uplink", "foreign" or "missing".
    std::string resolv_conf_mode;
    std::vector<ResolverServer> servers;
    std::vector<ResolverDomain> domains;
    // Every link that has a server or a domain above.
    std::vector<ResolverLink> links;

    bool operator==(const ResolverState&) const = default;
};

// Reads it from org.freedesktop.resolve1 on the system bus. Blocks (for the file pool),
// a few seconds at most; fails with why when resolved does not answer.
Result<ResolverState> read_resolver_state();

}  // namespace zarn
