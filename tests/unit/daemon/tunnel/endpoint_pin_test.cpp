/*
 * Checks that pin_endpoint fixes a server's address to one IP and port, written both into the
 * server and into a firewall endpoint. A missing port becomes 443, and an IPv6 address has
 * brackets in the server's address but none in the endpoint. Names are looked up through a
 * ResolvedNames, which can recall the answer later.
 */
#include "daemon/tunnel/endpoint_pin.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// The host differs from the addresses used, so a pin that overwrote it would show.
Server at(std::string address) {
    Server server;
    server.name = "s";
    server.host = "vpn.example";
    server.address = std::move(address);
    return server;
}

TEST(EndpointPin, AddressesStayAsTheyAreWithTheirPortAndTheHostnameKeepsTheName) {
    struct Case {
        const char* address;
        const char* pinned;
        FirewallEndpoint endpoint;
    };
    const Case cases[] = {
        {"198.18.0.2", "198.18.0.2:443", {"198.18.0.2", 443, ""}},
        {"198.18.0.2:8443", "198.18.0.2:8443", {"198.18.0.2", 8443, ""}},
        {"2001:db8::1", "[2001:db8::1]:443", {"2001:db8::1", 443, ""}},
        {"[2001:db8::1]:8443", "[2001:db8::1]:8443", {"2001:db8::1", 8443, ""}},
    };
    ResolvedNames names;
    for (const Case& c : cases) {
        const Result<PinnedServer> pinned = pin_endpoint(at(c.address), names);
        ASSERT_TRUE(pinned) << c.address << ": " << pinned.error().message;
        EXPECT_EQ(pinned->server.address, c.pinned);
        EXPECT_EQ(pinned->server.host, "vpn.example");
        EXPECT_EQ(pinned->endpoint, c.endpoint);
    }
}

TEST(EndpointPin, ANameResolvesOnceAndIsRememberedForWhenDnsIsBlocked) {
    ResolvedNames names;
    const Result<PinnedServer> pinned = pin_endpoint(at("localhost:8443"), names);  // /etc/hosts: no query leaves
    ASSERT_TRUE(pinned) << pinned.error().message;
    // The hosts file may give either family first, so both loopback addresses are right.
    EXPECT_TRUE(pinned->endpoint.address == "127.0.0.1" || pinned->endpoint.address == "::1")
        << pinned->endpoint.address;
    EXPECT_EQ(pinned->endpoint.port, 8443);
    EXPECT_EQ(pinned->endpoint.name, "localhost");
    EXPECT_EQ(names.recall("localhost"), pinned->endpoint.address);
}

}  // namespace
}  // namespace zarn
