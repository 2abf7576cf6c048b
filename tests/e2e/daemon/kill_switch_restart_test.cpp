// The user's wish outlives the daemon: a restart keeps the block and connects again, a
// wish that cannot be read blocks, the boot mode puts the saved rules back before zarnd
// starts, and a stop that systemd cannot explain keeps them. Real nftables rules and
// real packets in the kill switch's namespace rig.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/kill_switch_fixture.hpp"

namespace zarn::e2e {
namespace {

class KillSwitchRestart : public KillSwitch {
protected:
    bool wish_saved() const { return fs::exists(state_ / "kill_switch.json"); }

    // zarnd --block-at-boot for this state directory, in the home namespace.
    RunResult block_at_boot() const { return zarnd_once({"--block-at-boot", "--state-dir", state_.string()}); }
};

// SIGUSR1 is the service's restart (every upgrade): the client stops, the rules and the
// wish stay, and the next start connects again by itself, although the connect never
// asked for automatic recovery. Not one datagram gets out in between.
TEST_F(KillSwitchRestart, ARestartKeepsTheBlockAndConnectsAgainWithNothingLeaking) {
    start_home(daemon_);
    ASSERT_NO_FATAL_FAILURE(connect_protected(false));
    UdpProbeLoop probe(home(), TwoHosts::internet_address, udp_port);

    EXPECT_EQ(daemon_.stop(SIGUSR1), 0) << daemon_.stderr_text();
    EXPECT_FALSE(process_exists(started_pid(0))) << "the client outlived its daemon";
    EXPECT_FALSE(fs::exists(state_ / "config.toml"));
    EXPECT_TRUE(has_our_table());
    EXPECT_TRUE(wish_saved());
    EXPECT_EQ(internet(), Reach::refused);

    Daemon again;
    start_home(again);
    expect_back_with_nothing_leaked(probe, 2, 100);
    EXPECT_NE(again.stderr_text().find("kill switch: blocking as the last connect asked"), std::string::npos)
        << again.stderr_text();
}

// Under systemd (INVOCATION_ID set) a SIGTERM keeps the block only for a shutdown. Where
// systemd cannot be asked, rules in place stay (fail closed) and the log says why;
// without them the stop is taken as asked and the wish goes.
TEST_F(KillSwitchRestart, ASigtermThatSystemdCannotExplainKeepsRulesInPlace) {
    if (fs::exists("/run/systemd/private")) GTEST_SKIP() << "systemd runs here and would answer";
    const std::string no_bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string();
    for (const bool kill_switch : {true, false}) {
        SCOPED_TRACE(kill_switch ? "with the kill switch" : "without it");
        start_home(daemon_, {"INVOCATION_ID=0f1e2d3c4b5a69788796a5b4c3d2e1f0", no_bus});
        ASSERT_EQ(connect_with(kill_switch, false).value("state", ""), "connecting");
        ASSERT_TRUE(wish_saved());
        EXPECT_EQ(daemon_.stop(SIGTERM), 0);
        const std::string log = daemon_.stderr_text();
        EXPECT_NE(log.find("systemd did not say whether the machine is shutting down"), std::string::npos) << log;
        EXPECT_EQ(has_our_table(), kill_switch);
        EXPECT_EQ(wish_saved(), kill_switch);
        EXPECT_EQ(internet(), kill_switch ? Reach::refused : Reach::connected);
        if (kill_switch) {
            ASSERT_EQ(home().run({"nft", "delete", "table", "inet", "zarn"}).status, 0);
        }
        fs::remove(state_ / "kill_switch.json");
    }
}

// A saved wish that cannot be read counts as "protect": the start blocks everything but
// loopback, DHCP and neighbour discovery, and says why and how out. A disconnect lifts it.
TEST_F(KillSwitchRestart, AWishThatCannotBeReadStartsBlocked) {
    const char* damaged[] = {"{\"request\": {\"type\": \"connect\"", "[]\n",
                             "{\"request\":{\"type\":\"status\"},\"server\":\"Far\",\"endpoints\":[]}\n"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        fs::create_directories(state_);
        std::ofstream(state_ / "kill_switch.json") << text;
        start_home(daemon_);
        const json blocked = status();
        EXPECT_EQ(blocked.value("state", ""), "disconnected") << blocked.dump();
        EXPECT_EQ(blocked.value("kill_switch", ""), "blocking");
        const std::string message = blocked.value("message", "");
        EXPECT_TRUE(message.starts_with("The saved connection could not be read (cannot read the kill switch's "))
            << message;
        EXPECT_TRUE(
            message.ends_with("; traffic stays blocked until you disconnect or connect again, or run zarnd "
                              "--unblock"))
            << message;
        EXPECT_TRUE(has_our_table());
        EXPECT_EQ(internet(), Reach::refused);
        EXPECT_EQ(tcp_reach(home(), TwoHosts::endpoint_address, endpoint_port, 1s), Reach::refused)
            << "no endpoint is known, so none is let through";
        EXPECT_EQ(starts().size(), 0u);

        EXPECT_EQ(disconnect().value("kill_switch", ""), "off");
        EXPECT_EQ(internet(), Reach::connected);
        EXPECT_FALSE(wish_saved());
        EXPECT_EQ(daemon_.stop(SIGTERM), 0);
    }
}

// The boot unit's mode: the saved rules go in before the network comes up, but only for
// a wish with the kill switch; zarnd then finds them, keeps them and connects.
TEST_F(KillSwitchRestart, BlockAtBootPutsBackOnlyAKillSwitchsRules) {
    for (const bool kill_switch : {true, false}) {
        SCOPED_TRACE(kill_switch ? "with the kill switch" : "without it");
        fs::remove_all(record_);
        start_home(daemon_);
        ASSERT_EQ(connect_with(kill_switch, false).value("state", ""), "connecting");
        ASSERT_EQ(starts_when(1).size(), 1u);
        ASSERT_EQ(daemon_.stop(SIGUSR1), 0);
        // A reboot: the table went with the old kernel.
        if (kill_switch) {
            ASSERT_EQ(home().run({"nft", "delete", "table", "inet", "zarn"}).status, 0);
        }
        ASSERT_EQ(internet(), Reach::connected);

        const RunResult booted = block_at_boot();
        EXPECT_EQ(booted.status, 0) << booted.err;
        EXPECT_EQ(has_our_table(), kill_switch) << booted.out;
        EXPECT_EQ(internet(), kill_switch ? Reach::refused : Reach::connected);
        EXPECT_NE(booted.out.find(kill_switch ? "blocking all traffic but the tunnel to \"Far\""
                                              : "the last connect did not ask for the kill switch"),
                  std::string::npos)
            << booted.out;

        start_home(daemon_);
        const json back = until_connected();
        EXPECT_EQ(back.value("state", ""), "connected") << back.dump();
        EXPECT_EQ(back.value("kill_switch", ""), kill_switch ? "on" : "off");
        EXPECT_EQ(starts_when(2).size(), 2u);
        EXPECT_EQ(disconnect().value("kill_switch", ""), "off");
        EXPECT_FALSE(wish_saved());
        EXPECT_EQ(daemon_.stop(SIGTERM), 0);
    }
    // No wish at all: nothing to do.
    const RunResult nothing = block_at_boot();
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_FALSE(has_our_table());
}

}  // namespace
}  // namespace zarn::e2e
