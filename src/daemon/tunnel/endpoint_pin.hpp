#pragma once
// With the kill switch on, a server's endpoint is fixed to one address before the
// rules go in: the rules let through addresses, not names, and once they are in place
// the machine's DNS is blocked. The tunnel client is then given that address (its
// `hostname` keeps the name for TLS), so it connects where the rules allow.

#include <map>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/server.hpp"
#include "daemon/firewall/firewall_rules.hpp"

namespace zarn {

// The addresses names resolved to, kept for the daemon's life: a reconnect while the
// rules block DNS finds its servers here.
class ResolvedNames {
public:
    void remember(const std::string& name, const std::string& address);
    std::optional<std::string> recall(const std::string& name) const;

private:
    mutable std::mutex state_;
    std::map<std::string, std::string> addresses_;
};

struct PinnedServer {
    Server server;  // its address now the endpoint's, with the port
    FirewallEndpoint endpoint;
};

// Resolves the server's host part (a name through the system resolver, the first
// address it gives; an address as it is). Fails with "cannot resolve <name>" when
// neither the resolver nor `names` knows it. Blocks: call it from the file-work pool.
Result<PinnedServer> pin_endpoint(Server server, ResolvedNames& names);

}  // namespace zarn
