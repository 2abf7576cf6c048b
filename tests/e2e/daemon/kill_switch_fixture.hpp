#pragma once
// The kill switch's rig: zarnd and the stand-in tunnel client in a namespace of the
// test's own ("home"), joined by a veth pair to a second one ("far") that plays both
// the VPN endpoint and the internet beyond it, with counters of what reaches "far".
// Needs CAP_NET_ADMIN; skipped without it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.hpp"
#include "support/namespace_traffic.hpp"
#include "support/network_namespace.hpp"

namespace zarn::e2e {

using namespace std::chrono_literals;
using testing::NetNamespace;
using testing::Reach;
using testing::tcp_reach;
using testing::TcpCounter;
using testing::TwoHosts;
using testing::UdpCounter;
using testing::UdpProbeLoop;

inline constexpr uid_t nobody = 65534;
inline constexpr std::uint16_t endpoint_port = 443;
inline constexpr std::uint16_t web_port = 80;
inline constexpr std::uint16_t udp_port = 5353;
// nft lives in /usr/sbin, which the tests' clean PATH leaves out.
inline constexpr std::string_view root_path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class KillSwitch : public Connection {
protected:
    void SetUp() override {
        if (auto why = testing::network_namespaces_unavailable()) GTEST_SKIP() << *why;
        hosts_.emplace(TwoHosts::create());
        endpoint_.emplace(far(), TwoHosts::endpoint_address, endpoint_port);
        web_.emplace(far(), TwoHosts::internet_address, web_port);
        udp_.emplace(far(), TwoHosts::internet_address, udp_port);
        store(servers_file({server("Far", "vpn.example", std::string(TwoHosts::endpoint_address) + ":443")}, 0));
    }

    const NetNamespace& home() const { return hosts_->home; }
    const NetNamespace& far() const { return hosts_->far; }

    // zarnd in `home`, recovery's waits shortened; the stand-in makes a real TUN device.
    void start_home(Daemon& daemon, Env more = {}) {
        Env env{std::string(root_path), "ZARN_RECONNECT_BASE_MS=100", "ZARN_STAND_IN_TUN=1"};
        env.insert(env.end(), more.begin(), more.end());
        start_as(daemon, env, stand_in_client, {"--event-log"}, home().exec_prefix());
    }

    json connect_with(bool kill_switch, bool reconnect, bool smart_routing = true) {
        return exchange({{"type", "connect"},
                         {"mode", "fastest"},
                         {"options",
                          {{"anti_dpi", false},
                           {"smart_routing", smart_routing},
                           {"protocol", nullptr},
                           {"kill_switch", kill_switch},
                           {"reconnect", reconnect}}}});
    }

    // Connects with the kill switch and waits for "connected": the rules in place, the
    // tunnel up and its client's start recorded.
    void connect_protected(bool reconnect, bool smart_routing = true) {
        const std::size_t started_before = starts().size();
        const json reply = connect_with(true, reconnect, smart_routing);
        ASSERT_EQ(reply.value("kill_switch", ""), "on") << reply.dump();
        ASSERT_EQ(status_after("connecting").value("state", ""), "connected");
        ASSERT_EQ(starts_when(started_before + 1).size(), started_before + 1);
    }

    // Polls the status until `done` holds; an upper bound only against a hang.
    template <class Done>
    json status_until(Done done, std::chrono::seconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        json current = status();
        while (!done(current) && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            current = status();
        }
        return current;
    }
    json until_connected() {
        return status_until([](const json& s) { return s.value("state", "") == "connected"; });
    }

    // The tunnel back with the kill switch on and `count` clients started, and not one of
    // the probe's datagrams (nor a TCP connection) out while it was down.
    void expect_back_with_nothing_leaked(UdpProbeLoop& probe, std::size_t count, int probes_at_least) {
        const json back = until_connected();
        EXPECT_EQ(back.value("state", ""), "connected") << back.dump();
        EXPECT_EQ(back.value("kill_switch", ""), "on");
        EXPECT_EQ(starts_when(count).size(), count);
        probe.stop();
        EXPECT_GT(probe.sent() + probe.errors(), probes_at_least) << "the probe did not run through the gap";
        EXPECT_EQ(udp_->count(), 0) << "packets reached the internet while the tunnel was down";
        EXPECT_EQ(web_->count(), 0);
    }

    // zarnd run once in the home namespace with `words` after its path (--unblock,
    // --block-at-boot), as `who` when given (a setpriv prefix), with root's PATH.
    RunResult zarnd_once(std::vector<std::string> words, std::vector<std::string> who = {}) const {
        std::vector<std::string> argv = home().exec_prefix();
        argv.insert(argv.end(), who.begin(), who.end());
        argv.push_back(zarnd_path().string());
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, clean_env({std::string(root_path)}));
    }
    std::vector<std::string> unblock_words() const {
        return {"--unblock", "--state-dir", state_.string(), "--socket", socket_.string()};
    }

    bool has_our_table() const {
        return home().run({"nft", "list", "tables"}).out.find("table inet zarn") != std::string::npos;
    }
    Reach internet(std::optional<uid_t> as = {}) const {
        return tcp_reach(home(), TwoHosts::internet_address, web_port, 1s, as);
    }

    std::optional<TwoHosts> hosts_;
    std::optional<TcpCounter> endpoint_;
    std::optional<TcpCounter> web_;
    std::optional<UdpCounter> udp_;
};

}  // namespace zarn::e2e
