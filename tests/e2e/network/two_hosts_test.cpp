// The namespace rig the kill switch's tests stand on: two hosts that reach each other,
// counters that see what arrives, and a firewall loaded in one host that the rig's
// measures tell apart (rejected, dropped, let through), without touching this machine's
// own network.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/namespace_traffic.hpp"
#include "support/network_namespace.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using testing::NetNamespace;
using testing::Reach;
using testing::TcpCounter;
using testing::TwoHosts;
using testing::UdpCounter;
using testing::UdpProbeLoop;

class TwoHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = testing::network_namespaces_unavailable()) GTEST_SKIP() << *why;
    }
};

// Waits (bounded) for `done`; its last answer.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
}

std::string namespaces_listed() {
    const auto ip = testing::system_tool("ip");
    return ip ? testing::run_command({*ip, "netns", "list"}).out : std::string();
}

TEST_F(TwoHostsTest, HomeReachesBothFarAddressesAndEverythingGoesAtTheEnd) {
    std::string names[2];
    {
        const TwoHosts hosts = TwoHosts::create();
        names[0] = hosts.home.name();
        names[1] = hosts.far.name();
        const std::string listed = namespaces_listed();
        EXPECT_NE(listed.find(names[0]), std::string::npos) << listed;
        EXPECT_NE(listed.find(names[1]), std::string::npos) << listed;

        for (const auto address : {TwoHosts::endpoint_address, TwoHosts::internet_address}) {
            SCOPED_TRACE(std::string(address));
            const TcpCounter tcp(hosts.far, address, 0);
            const UdpCounter udp(hosts.far, address, 0);
            EXPECT_EQ(tcp_reach(hosts.home, address, tcp.port(), 5s), Reach::connected);
            EXPECT_EQ(tcp_reach(hosts.home, address, tcp.port(), 5s, nobody_uid), Reach::connected);
            EXPECT_TRUE(eventually([&] { return tcp.count() == 2; })) << tcp.count();
            // A closed port answers with a reset: refused is told apart from connected.
            EXPECT_EQ(tcp_reach(hosts.home, address, tcp.port() + 1, 5s), Reach::refused);

            UdpProbeLoop probe(hosts.home, address, udp.port());
            EXPECT_TRUE(eventually([&] { return udp.count() >= 20; })) << udp.count();
            probe.stop();
            EXPECT_EQ(probe.errors(), 0);
            EXPECT_LE(udp.count(), probe.sent());
        }
        // Our own namespace has neither the link nor the addresses.
        const auto ip = testing::system_tool("ip");
        ASSERT_TRUE(ip);
        EXPECT_EQ(testing::run_command({*ip, "-o", "addr"}).out.find("198.18.0."), std::string::npos);
    }
    const std::string listed = namespaces_listed();
    EXPECT_EQ(listed.find(names[0]), std::string::npos) << listed;
    EXPECT_EQ(listed.find(names[1]), std::string::npos) << listed;
}

// What the kill switch will do, in miniature: root's sockets may go out, other users'
// are rejected, and one destination is dropped for everyone.
constexpr const char* firewall = R"(table inet zarn_rig {
    chain output {
        type filter hook output priority 0; policy accept;
        oifname "lo" accept
        ip daddr 198.18.0.3 drop
        meta skuid != 0 reject
    }
}
)";

TEST_F(TwoHostsTest, MeasuresTellRejectedDroppedAndAllowedApart) {
    const TwoHosts hosts = TwoHosts::create();
    const auto loaded = hosts.home.run({"nft", "-f", "-"}, firewall);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const auto listed = hosts.home.run({"nft", "list", "ruleset"});
    EXPECT_NE(listed.out.find("table inet zarn_rig"), std::string::npos) << listed.out << listed.err;
    const auto ours = testing::run_command({*testing::system_tool("nft"), "list", "tables"});
    EXPECT_EQ(ours.out.find("zarn_rig"), std::string::npos) << "the rules leaked into our own namespace";

    struct Case {
        const NetNamespace* listener;  // where the counters listen
        std::string_view address;
        std::optional<uid_t> uid;
        Reach tcp;
        bool arrives;
    };
    const Case cases[] = {
        {&hosts.far, TwoHosts::endpoint_address, std::nullopt, Reach::connected, true},
        {&hosts.far, TwoHosts::endpoint_address, nobody_uid, Reach::refused, false},
        {&hosts.far, TwoHosts::internet_address, std::nullopt, Reach::timed_out, false},
        {&hosts.far, TwoHosts::internet_address, nobody_uid, Reach::timed_out, false},
        {&hosts.home, "127.0.0.1", nobody_uid, Reach::connected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " as uid " + (c.uid ? std::to_string(*c.uid) : "0"));
        const TcpCounter tcp(*c.listener, c.address, 0);
        const UdpCounter udp(*c.listener, c.address, 0);
        EXPECT_EQ(tcp_reach(hosts.home, c.address, tcp.port(), 500ms, c.uid), c.tcp);

        UdpProbeLoop probe(hosts.home, c.address, udp.port(), c.uid);
        if (c.arrives) {
            EXPECT_TRUE(eventually([&] { return udp.count() >= 20; })) << udp.count();
        } else {
            // Long enough for a few hundred datagrams: not one may arrive.
            EXPECT_TRUE(eventually([&] { return probe.sent() + probe.errors() >= 200; }));
        }
        probe.stop();
        EXPECT_EQ(udp.count() > 0, c.arrives)
            << udp.count() << " arrived of " << probe.sent() << " sent, " << probe.errors() << " refused";
        EXPECT_EQ(eventually([&] { return tcp.count() > 0; }, c.arrives ? 5s : 0ms), c.arrives) << tcp.count();
    }
}

TEST_F(TwoHostsTest, RefusesAddressesOutsideTheTestRange) {
    const NetNamespace ns = NetNamespace::create("range");
    EXPECT_THROW(tcp_reach(ns, "192.0.2.1", 80, 100ms), std::invalid_argument);
    EXPECT_THROW(UdpProbeLoop(ns, "8.8.8.8", 53), std::invalid_argument);
    EXPECT_THROW(UdpCounter(ns, "not an address", 0), std::invalid_argument);
}

}  // namespace
}  // namespace zarn::e2e
