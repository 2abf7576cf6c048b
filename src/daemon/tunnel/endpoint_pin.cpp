/*
 * Turns a server's connect address into a numeric address and port before the kill switch's rules
 * go in. An address literal passes straight through. A name goes to the system resolver, and each
 * answer is stored in ResolvedNames so that a later failed lookup can fall back on it. The server
 * returned carries the numeric address, and the endpoint beside it keeps the name.
 */
#include "daemon/tunnel/endpoint_pin.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include "core/host_port.hpp"
#include "core/ip_literal.hpp"
#include "core/text.hpp"

namespace zarn {
namespace {

// The first address the system resolver gives for `name`, as text.
Result<std::string> resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (code != 0 || found == nullptr) return fail(std::string(::gai_strerror(code)));
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop() wants the bare in6_addr or in_addr, not the sockaddr around it, so the pointer
    // is picked by family.
    const void* raw = found->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
    // `raw` points into the resolver's list, so the text must be written before freeaddrinfo()
    // releases it.
    const bool written = ::inet_ntop(found->ai_family, raw, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!written) return fail("the resolver gave an address that cannot be written");
    return std::string(text);
}

}  // namespace

void ResolvedNames::remember(const std::string& name, const std::string& address) {
    std::lock_guard hold(state_);
    addresses_[name] = address;
}

// Returns a copy, so the caller holds no reference into the map once the lock is released.
std::optional<std::string> ResolvedNames::recall(const std::string& name) const {
    std::lock_guard hold(state_);
    const auto found = addresses_.find(name);
    if (found == addresses_.end()) return std::nullopt;
    return found->second;
}

Result<PinnedServer> pin_endpoint(Server server, ResolvedNames& names) {
    const std::optional<HostAndPort> target = split_host_port(connect_address(server));
    if (!target) return fail(fmt::format("cannot resolve {}: not a host and port", server.address));
    std::string address = target->host;
    std::string name;
    // For a literal, `name` stays empty; restore_protection() relies on that to skip endpoints
    // that have no name to remember.
    if (!is_ipv4_literal(address) && !is_ipv6_literal(address)) {
        name = target->host;
        Result<std::string> resolved = resolve(target->host);
        if (resolved) {
            names.remember(target->host, *resolved);
            address = *resolved;
        } else if (std::optional<std::string> known = names.recall(target->host)) {
            address = *known;
        } else {
            return fail(fmt::format("cannot resolve {}: {}", target->host, resolved.error().message));
        }
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(target->port));
    server.address =
        is_ipv6_literal(address) ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
    return PinnedServer{.server = std::move(server), .endpoint = {address, port, std::move(name)}};
}

}  // namespace zarn
