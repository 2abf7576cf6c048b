// Whether "connected" carries traffic: zarnd watches the tunnel device's counters and
// probes with a DNS query through it; the stand-in client answers such queries until it
// is told to stall (stop reading its device, or read and answer nothing). Real TUN
// device, real packets, in the kill switch's namespace rig.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/kill_switch_fixture.hpp"

namespace zarn::e2e {
namespace {

// Inside the stand-in's resolver's network: with a route into the device, the test's
// datagrams go into the tunnel, where only the stand-in reads them.
constexpr std::string_view into_tunnel = "198.19.0.99";
constexpr std::uint16_t discard_port = 9;

class TunnelCheck : public KillSwitch {
protected:
    void start_checked() {
        start_home(daemon_, {"ZARN_TUNNEL_CHECK_ADDRESS=198.19.0.53", "ZARN_STAND_IN_CONTROL=" + control_.string()});
    }
    // "stall-read", "stall-answer" or "flow".
    void tell_client(const std::string& word) { std::ofstream(control_, std::ios::trunc) << word << "\n"; }

    // Routes the resolver's network into the client's device, so that what the test sends
    // there goes into the tunnel.
    void route_into_tunnel() {
        std::ifstream in(record_ / "tun_device");
        std::string device;
        std::getline(in, device);
        ASSERT_FALSE(device.empty());
        const auto routed = home().run({"ip", "route", "replace", "198.19.0.0/24", "dev", device});
        ASSERT_EQ(routed.status, 0) << routed.err;
    }

    json until_traffic(const std::string& word, std::chrono::seconds limit = 25s) {
        return status_until([&](const json& s) { return s.value("traffic", "") == word; }, limit);
    }

    fs::path control_ = dir_ / "control";
};

// Flowing after a connect; a pause of the daemon (as a suspend makes it) starts the
// check over rather than counting as silence; a client that reads and answers nothing is
// "stalled" within 20 s of it, still "connected" without automatic recovery, and the
// message says so; flowing again once it answers.
TEST_F(TunnelCheck, AStalledTunnelIsSaidSoAndFlowsAgainWhenItAnswers) {
    start_checked();
    ASSERT_EQ(connect_with(false, false).value("state", ""), "connecting");
    json now = until_traffic("flowing", 15s);
    ASSERT_EQ(now.value("traffic", ""), "flowing") << now.dump();
    EXPECT_EQ(now.value("dns", ""), "unknown") << "no resolver to read here";

    ASSERT_EQ(::kill(daemon_.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(7s);
    ASSERT_EQ(::kill(daemon_.pid(), SIGCONT), 0);
    now = status_until([&](const json&) {
        return daemon_.stderr_text().find("traffic check: starting over after a pause of") != std::string::npos;
    });
    EXPECT_NE(daemon_.stderr_text().find("traffic check: starting over after a pause of"), std::string::npos)
        << daemon_.stderr_text();
    EXPECT_EQ(now.value("traffic", ""), "flowing") << now.dump();
    ASSERT_NO_FATAL_FAILURE(route_into_tunnel());

    UdpProbeLoop traffic(home(), into_tunnel, discard_port);
    tell_client("stall-answer");
    const auto stalled_at = Clock::now();
    now = until_traffic("stalled");
    EXPECT_LT(Clock::now() - stalled_at, 20s);
    ASSERT_EQ(now.value("traffic", ""), "stalled") << now.dump();
    EXPECT_EQ(now.value("state", ""), "connected");
    const std::string message = now.value("message", "");
    EXPECT_NE(message.find("; no traffic through the tunnel for "), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("External lower-trust route connected; ")) << message;
    EXPECT_EQ(starts().size(), 1u) << "nobody asked for a new client";

    tell_client("flow");
    now = until_traffic("flowing");
    traffic.stop();
    EXPECT_EQ(now.value("traffic", ""), "flowing") << now.dump();
    EXPECT_EQ(now.value("message", ""), "External lower-trust route connected");
    EXPECT_NE(daemon_.stderr_text().find("traffic check: stalled: 198.19.0.53 through"), std::string::npos)
        << daemon_.stderr_text();
}

// With automatic recovery a hung client counts as a failed one: zarnd stops it and
// starts another, the kill switch blocking throughout, and the new one carries traffic.
TEST_F(TunnelCheck, WithReconnectAHungClientIsReplacedAndNothingLeaks) {
    start_checked();
    ASSERT_NO_FATAL_FAILURE(connect_protected(true));
    ASSERT_EQ(until_traffic("flowing", 15s).value("traffic", ""), "flowing");
    ASSERT_NO_FATAL_FAILURE(route_into_tunnel());

    UdpProbeLoop traffic(home(), into_tunnel, discard_port);
    UdpProbeLoop beside(home(), TwoHosts::internet_address, udp_port);
    tell_client("stall-read");
    const json replaced = status_until(
        [](const json& s) {
            return s.value("message", "").find("TrustTunnel stopped: no traffic through the tunnel") !=
                   std::string::npos;
        },
        25s);
    EXPECT_EQ(replaced.value("state", ""), "connecting") << replaced.dump();
    EXPECT_NE(replaced.value("message", "").find("; reconnecting in"), std::string::npos) << replaced.dump();
    tell_client("flow");
    traffic.stop();

    EXPECT_EQ(starts_when(2).size(), 2u);
    const json back = until_traffic("flowing");
    EXPECT_EQ(back.value("traffic", ""), "flowing") << back.dump();
    EXPECT_EQ(back.value("kill_switch", ""), "on");
    beside.stop();
    EXPECT_GT(beside.sent() + beside.errors(), 100);
    EXPECT_EQ(udp_->count(), 0) << "packets left beside the tunnel while it was replaced";
}

}  // namespace
}  // namespace zarn::e2e
