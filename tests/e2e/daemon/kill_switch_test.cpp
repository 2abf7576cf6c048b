// The kill switch and automatic recovery through the real daemon, with real nftables
// rules and real packets: zarnd and the stand-in tunnel client run in a namespace of
// the test's own ("home"), joined by a veth pair to a second one ("far") that plays both
// the VPN endpoint and the internet beyond it. Needs CAP_NET_ADMIN; skipped without it.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "core/tunnel_config.hpp"
#include "daemon/kill_switch_fixture.hpp"

namespace zarn::e2e {
namespace {

TEST_F(KillSwitch, LetsOutOnlyTheTunnelAndRootsWayToTheEndpointAndLeavesOtherTablesAlone) {
    const char* foreign =
        "table inet foreign {\n chain out {\n type filter hook output priority 10; policy accept;\n }\n}\n";
    ASSERT_EQ(home().run({"nft", "-f", "-"}, foreign).status, 0);
    const std::string foreign_before = home().run({"nft", "list", "table", "inet", "foreign"}).out;
    start_home(daemon_);
    ASSERT_EQ(internet(), Reach::connected);  // the rig works before the rules
    // The listener counts on its own thread: the rig's connection is counted before the rules go in.
    for (int i = 0; i < 100 && web_->count() == 0; ++i) std::this_thread::sleep_for(10ms);
    const int web_before = web_->count();
    ASSERT_EQ(web_before, 1);

    const json reply = connect_with(true, false);
    ASSERT_EQ(reply.value("type", ""), "status") << reply.dump();
    EXPECT_EQ(reply.value("kill_switch", ""), "on");
    EXPECT_EQ(status_after("connecting").value("state", ""), "connected");
    const std::string device = read_file(record_ / "tun_device");
    ASSERT_FALSE(device.empty());

    struct Case {
        const char* what;
        std::string address;
        std::uint16_t port;
        std::optional<uid_t> as;
        Reach expected;
    };
    const Case cases[] = {
        {"the endpoint, from root", std::string(TwoHosts::endpoint_address), endpoint_port, {}, Reach::connected},
        {"the endpoint, from a user", std::string(TwoHosts::endpoint_address), endpoint_port, nobody, Reach::refused},
        {"another port of the endpoint", std::string(TwoHosts::endpoint_address), web_port, {}, Reach::refused},
        {"the internet, from root", std::string(TwoHosts::internet_address), web_port, {}, Reach::refused},
        {"the internet, from a user", std::string(TwoHosts::internet_address), web_port, nobody, Reach::refused},
    };
    for (const Case& c : cases) EXPECT_EQ(tcp_reach(home(), c.address, c.port, 1s, c.as), c.expected) << c.what;

    // Through the tunnel's device anything goes: nobody answers there, so the attempt
    // runs out of time instead of being refused.
    ASSERT_EQ(home().run({"ip", "route", "add", "198.18.9.0/24", "dev", device}).status, 0);
    EXPECT_EQ(tcp_reach(home(), "198.18.9.1", web_port, 300ms), Reach::timed_out);
    EXPECT_EQ(web_->count(), web_before);
    EXPECT_EQ(home().run({"nft", "list", "table", "inet", "foreign"}).out, foreign_before);

    const json stopped = disconnect();
    EXPECT_EQ(stopped.value("kill_switch", ""), "off");
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(internet(), Reach::connected);
    EXPECT_EQ(home().run({"nft", "list", "table", "inet", "foreign"}).out, foreign_before);
}

TEST_F(KillSwitch, AClientKilledMidTunnelLeaksNoPacketAndRecoveryBringsTheTunnelBack) {
    start_home(daemon_);
    ASSERT_NO_FATAL_FAILURE(connect_protected(true));

    // From before the kill until the tunnel is back, a datagram every millisecond.
    UdpProbeLoop probe(home(), TwoHosts::internet_address, udp_port);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(started_pid(0), SIGKILL), 0);
    const json waiting = status_until([](const json& s) { return s.value("state", "") != "connected"; });
    EXPECT_EQ(waiting.value("state", ""), "connecting") << waiting.dump();
    EXPECT_EQ(waiting.value("kill_switch", ""), "blocking");
    EXPECT_TRUE(waiting.value("message", "").starts_with("TrustTunnel exited: signal: 9 (SIGKILL); reconnecting in "))
        << waiting.dump();
    EXPECT_NE(waiting.value("message", "").find("(attempt 1)"), std::string::npos);
    EXPECT_EQ(internet(), Reach::refused);

    expect_back_with_nothing_leaked(probe, 2, 1000);
}

TEST_F(KillSwitch, ADisconnectEndsTheWaitForTheNextAttemptAtOnce) {
    start_home(daemon_, {"ZARN_RECONNECT_BASE_MS=1500"});
    ASSERT_EQ(connect_with(true, true).value("kill_switch", ""), "on");
    ASSERT_EQ(starts_when(1).size(), 1u);
    ASSERT_EQ(::kill(started_pid(0), SIGKILL), 0);
    const json waiting =
        status_until([](const json& s) { return s.value("message", "").find("reconnecting") != std::string::npos; });
    ASSERT_NE(waiting.value("message", "").find("; reconnecting in 2 s (attempt 1)"), std::string::npos)
        << waiting.dump();

    const json stopped = disconnect();
    EXPECT_EQ(stopped.value("state", ""), "disconnected");
    EXPECT_EQ(stopped.value("kill_switch", ""), "off");
    EXPECT_EQ(internet(), Reach::connected);
    std::this_thread::sleep_for(2500ms);  // past the longest the wait could have been
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(status().value("message", ""), "Protection stopped");
}

TEST_F(KillSwitch, WithoutItNoTableIsMadeAndTheConfigNamesTheServerAsStored) {
    // A server given by name: only the kill switch resolves it and writes the address.
    store(servers_file({server("Local", "vpn.example", "localhost:8443")}, 0));
    TcpCounter local(home(), "127.0.0.1", 8443);
    start_home(daemon_);

    ASSERT_EQ(connect_with(false, false).value("kill_switch", ""), "off");
    // Its start is recorded before the disconnect can stop it, so the count below holds.
    ASSERT_EQ(starts_when(1).size(), 1u);
    EXPECT_FALSE(has_our_table());
    Server stored;
    stored.name = "Local";
    stored.host = "vpn.example";
    stored.address = "localhost:8443";
    stored.username = "user";
    stored.password = "secret";
    EXPECT_EQ(read_file(state_ / "config.toml"), render_config(stored, ConnectOptions{}));  // as ever, byte for byte
    EXPECT_EQ(internet(), Reach::connected);
    disconnect();

    ASSERT_EQ(connect_with(true, false).value("kill_switch", ""), "on");
    const std::string config = read_file(state_ / "config.toml");
    EXPECT_NE(config.find("addresses = [\"127.0.0.1:8443\"]"), std::string::npos) << config;
    EXPECT_NE(config.find("hostname = \"vpn.example\""), std::string::npos) << config;

    // The client dies and nothing reconnects: blocking, until a connect without it.
    ASSERT_EQ(starts_when(2).size(), 2u);
    ASSERT_EQ(::kill(started_pid(1), SIGKILL), 0);
    const json blocked = status_until([](const json& s) { return s.value("kill_switch", "") == "blocking"; });
    EXPECT_EQ(blocked.value("state", ""), "disconnected") << blocked.dump();
    EXPECT_EQ(internet(), Reach::refused);
    const json sync = exchange({{"type", "sync_catalog"}});
    EXPECT_NE(sync.value("message", "").find("kill switch is blocking"), std::string::npos) << sync.dump();

    ASSERT_EQ(connect_with(false, false).value("kill_switch", ""), "off");
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(internet(), Reach::connected);
}

TEST_F(KillSwitch, ADaemonKilledWhileBlockingStaysBlockedAndItsNextStartConnectsAgain) {
    // Waits long enough to catch the daemon between a dead client and the next attempt.
    start_home(daemon_, {"ZARN_RECONNECT_BASE_MS=1500"});
    ASSERT_EQ(connect_with(true, true).value("kill_switch", ""), "on");
    ASSERT_EQ(starts_when(1).size(), 1u);
    ASSERT_EQ(::kill(started_pid(0), SIGKILL), 0);
    ASSERT_EQ(
        status_until([](const json& s) { return s.value("kill_switch", "") == "blocking"; }).value("kill_switch", ""),
        "blocking");
    daemon_.kill();
    EXPECT_TRUE(has_our_table());
    EXPECT_EQ(internet(), Reach::refused);

    Daemon again;
    start_home(again, {"ZARN_RECONNECT_BASE_MS=1500"});
    EXPECT_TRUE(has_our_table());
    EXPECT_EQ(internet(), Reach::refused);
    EXPECT_EQ(status().value("kill_switch", ""), "blocking");
    const json back = until_connected();
    EXPECT_EQ(back.value("state", ""), "connected") << back.dump();
    EXPECT_EQ(back.value("kill_switch", ""), "on");
    EXPECT_EQ(internet(), Reach::refused);

    EXPECT_EQ(again.stop(SIGTERM), 0);  // an orderly stop is the user's word
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(internet(), Reach::connected);
    EXPECT_FALSE(fs::exists(state_ / "kill_switch.json"));
}

TEST_F(KillSwitch, GivingUpKeepsBlockingUntilZarndUnblock) {
    // Every client fails at once; the ten waits take about 3 s at this base.
    start_home(daemon_, {"ZARN_STAND_IN_EXIT_CODE=1", "ZARN_RECONNECT_BASE_MS=20"});
    ASSERT_EQ(connect_with(true, true).value("type", ""), "status");
    const json given_up =
        status_until([](const json& s) { return s.value("message", "").find("gave up") != std::string::npos; }, 60s);
    EXPECT_EQ(given_up.value("state", ""), "disconnected") << given_up.dump();
    EXPECT_EQ(given_up.value("kill_switch", ""), "blocking");
    EXPECT_NE(
        given_up.value("message", "").find("; gave up after 10 attempts; traffic stays blocked until you disconnect"),
        std::string::npos)
        << given_up.dump();
    EXPECT_EQ(starts_when(11).size(), 11u);  // the first start and ten more
    EXPECT_EQ(internet(), Reach::refused);

    const RunResult lifted = zarnd_once(unblock_words());
    EXPECT_EQ(lifted.status, 0) << lifted.err;
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(internet(), Reach::connected);
    EXPECT_EQ(status().value("kill_switch", ""), "off");
    EXPECT_FALSE(fs::exists(state_ / "kill_switch.json"));
}

// A member of the daemon's group who is not root: the daemon lifts its rules on the
// disconnect, and the command says so. With the daemon gone, only root can remove the
// table, and the command says that instead of failing on nft's refusal.
TEST_F(KillSwitch, UnblockWithoutRootLeavesTheRulesToTheDaemonAndSaysWhatOnlyRootCanDo) {
    start_home(daemon_);
    ASSERT_EQ(connect_with(true, false).value("kill_switch", ""), "on");
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto unblock_as = [&](std::vector<std::string> who) { return zarnd_once(unblock_words(), std::move(who)); };
    // nobody, in the socket's group (the daemon's: root's here), with no capability.
    const std::vector<std::string> member{"setpriv", "--reuid=" + std::to_string(nobody), "--regid=65534",
                                          "--groups=0"};

    const RunResult lifted = unblock_as(member);
    EXPECT_EQ(lifted.status, 0) << lifted.err;
    EXPECT_EQ(lifted.out,
              "zarnd: the daemon at " + socket_.string() +
                  " lifted its kill switch's rules\n"
                  "zarnd: only root can remove a table left by a daemon that is gone: sudo zarnd --unblock\n"
                  "zarnd: the kill switch is off: traffic may leave outside the tunnel again\n");
    EXPECT_EQ(lifted.err, "");
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(internet(), Reach::connected);
    EXPECT_EQ(status().value("state", ""), "disconnected");

    ASSERT_EQ(connect_with(true, false).value("kill_switch", ""), "on");
    daemon_.kill();
    const RunResult refused = unblock_as(member);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(
        refused.err.starts_with("Error: the kill switch's rules could not be removed: only root can remove a "
                                "table left by a daemon that is gone (sudo zarnd --unblock)\n\nCaused by:\n"
                                "    zarnd is not reachable at " +
                                socket_.string()))
        << refused.err;
    EXPECT_TRUE(has_our_table());

    // Root removes the saved wish, says which, and the table.
    const RunResult by_root = unblock_as({});
    EXPECT_EQ(by_root.status, 0) << by_root.err;
    EXPECT_EQ(by_root.out, "zarnd: removed the kill switch's saved wish " + (state_ / "kill_switch.json").string() +
                               ": the next start no longer blocks\n"
                               "zarnd: the kill switch is off: traffic may leave outside the tunnel again\n");
    EXPECT_FALSE(has_our_table());
    EXPECT_FALSE(fs::exists(state_ / "kill_switch.json"));
    EXPECT_EQ(internet(), Reach::connected);
}

TEST_F(KillSwitch, AStartRemovesTheTableItsStateDirectoryLeftButNotAnotherDaemons) {
    const auto table = [](const std::string& owner) {
        return "table inet zarn {\n comment \"zarnd " + owner +
               "\"\n chain output {\n type filter hook output priority 0; policy drop;\n }\n}\n";
    };
    ASSERT_EQ(home().run({"nft", "-f", "-"}, table("/elsewhere")).status, 0);
    start_home(daemon_);
    EXPECT_TRUE(has_our_table());  // another state directory's: not ours to lift
    EXPECT_EQ(daemon_.stop(SIGTERM), 0);

    ASSERT_EQ(home().run({"nft", "-f", "-"}, "delete table inet zarn\n" + table(state_.string())).status, 0);
    Daemon again;
    start_home(again);
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(status().value("kill_switch", ""), "off");
}

TEST_F(KillSwitch, RulesThatRefuseToGoAreReportedAndTheNextStartLiftsThem) {
    // An nft that refuses while the marker exists, and is the real one otherwise.
    const fs::path bin = dir_ / "bin";
    const fs::path refuse = dir_ / "refuse";
    fs::create_directories(bin);
    std::ofstream(bin / "nft")
        << "#!/bin/sh\n[ -e '" << refuse.string()
        << "' ] && { echo 'Error: refused by the test' >&2; exit 1; }\nexec /usr/sbin/nft \"$@\"\n";
    fs::permissions(bin / "nft", fs::perms::owner_all);
    const std::string path = "PATH=" + bin.string() + ":" + std::string(root_path).substr(5);
    start_home(daemon_, {path});
    ASSERT_EQ(connect_with(true, false).value("kill_switch", ""), "on");
    ASSERT_EQ(starts_when(1).size(), 1u);

    std::ofstream(refuse) << "";
    const json stopped = disconnect();
    EXPECT_EQ(stopped.value("state", ""), "disconnected");
    EXPECT_EQ(stopped.value("kill_switch", ""), "blocking");  // never "off" while the rules hold
    EXPECT_NE(stopped.value("message", "").find("the kill switch could not be lifted"), std::string::npos)
        << stopped.dump();
    EXPECT_EQ(internet(), Reach::refused);
    EXPECT_FALSE(fs::exists(state_ / "kill_switch.json"));  // the user's word is kept all the same

    daemon_.kill();
    fs::remove(refuse);
    Daemon again;
    start_home(again, {path});
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(status().value("kill_switch", ""), "off");
    EXPECT_EQ(internet(), Reach::connected);
}

TEST_F(KillSwitch, WithoutNftAConnectWithItFailsNamingThePackageAndChangesNothing) {
    start_home(daemon_, {"PATH=/nonexistent"});
    const json reply = connect_with(true, false);
    EXPECT_EQ(reply.value("type", ""), "error");
    EXPECT_NE(reply.value("message", "").find("install the nftables package"), std::string::npos) << reply.dump();
    EXPECT_EQ(status().value("state", ""), "disconnected");
    EXPECT_FALSE(fs::exists(state_ / "config.toml"));
    EXPECT_FALSE(fs::exists(state_ / "kill_switch.json"));
    EXPECT_FALSE(has_our_table());
    EXPECT_EQ(connect_with(false, false).value("type", ""), "status");  // without it, as ever

    // That connect is the user's wish now, and stays it when its client dies. A refused
    // connect with the kill switch leaves it as it was, byte for byte.
    ASSERT_EQ(starts_when(1).size(), 1u);
    ASSERT_EQ(::kill(started_pid(0), SIGKILL), 0);
    ASSERT_EQ(status_until([](const json& s) { return s.value("state", "") == "disconnected"; }).value("state", ""),
              "disconnected");
    const std::string wish = read_file(state_ / "kill_switch.json");
    EXPECT_NE(wish.find("\"kill_switch\":false"), std::string::npos) << wish;
    EXPECT_EQ(connect_with(true, false).value("type", ""), "error");
    EXPECT_EQ(read_file(state_ / "kill_switch.json"), wish);
}

}  // namespace
}  // namespace zarn::e2e
