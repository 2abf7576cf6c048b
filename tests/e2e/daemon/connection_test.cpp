// Connect and disconnect through the real zarnd, with our stand-in tunnel client and
// loopback listeners as servers: the route chosen, the client started once, its whole
// life watched, every failure reported, and the diagnostics that go with each state.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "connection_fixture.hpp"
#include "daemon/tunnel/probe_limits.hpp"
#include "daemon/tunnel/startup_check_delay.hpp"
#include "harness.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(Connection, ConnectRunsTheClientUntilDisconnect) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file(
        {server("down", "down.example", testing::refusing_target()), server("up", "up.example", reachable.target())}));
    start();
    EXPECT_EQ(diagnostics()["process_running"], false);

    const std::uint64_t before = unix_seconds();
    const json reply = connect("stable");
    const std::uint64_t after = unix_seconds();
    ASSERT_EQ(reply["type"], "status") << reply;
    EXPECT_EQ(reply["state"], "connecting");
    EXPECT_EQ(reply["active_server"], "up");
    EXPECT_EQ(reply["mode"], "stable");
    EXPECT_EQ(reply["trusted"], false);
    EXPECT_EQ(reply["protection_score"], 25);
    EXPECT_EQ(reply["message"], "External lower-trust route selected");
    EXPECT_GE(reply["updated_at"].get<std::uint64_t>(), before);
    EXPECT_LE(reply["updated_at"].get<std::uint64_t>(), after);
    EXPECT_EQ(reachable.take_connections(), 1);  // probed once, then left alone

    // The client got the rendered document by "-c" and accepted it.
    const fs::path config = state_ / "config.toml";
    ASSERT_EQ(starts_when(1).size(), 1u);
    const pid_t pid = started_pid();
    EXPECT_EQ(starts()[0], std::to_string(pid) + " ok");
    EXPECT_EQ(read_file(record_ / ("config-" + std::to_string(pid) + ".toml")), read_file(config));
    EXPECT_NE(read_file(config).find("addresses = [\"" + reachable.target() + "\"]"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    json report = diagnostics();
    EXPECT_EQ(report["process_running"], true);
    EXPECT_EQ(report["config_exists"], true);
    EXPECT_EQ(report["status"]["state"], "connecting");

    const json connected = status_after("connecting");
    EXPECT_EQ(connected["state"], "connected");
    EXPECT_EQ(connected["message"], "External lower-trust route connected");
    EXPECT_EQ(connected["active_server"], "up");
    EXPECT_EQ(connected["mode"], "stable");
    EXPECT_TRUE(process_exists(pid));

    const json stopped = disconnect();
    EXPECT_EQ(stopped["state"], "disconnected");
    EXPECT_EQ(stopped["message"], "Protection stopped");
    EXPECT_EQ(stopped["active_server"], nullptr);
    EXPECT_EQ(stopped["mode"], nullptr);
    EXPECT_EQ(stopped["protection_score"], 0);
    EXPECT_FALSE(process_exists(pid)) << "killed and reaped before the reply";
    EXPECT_FALSE(fs::exists(config));
    report = diagnostics();
    EXPECT_EQ(report["process_running"], false);
    EXPECT_EQ(report["config_exists"], false);
    EXPECT_EQ(report["status"]["message"], "Protection stopped");
}

TEST_F(Connection, TrustedServerIsStable) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("home", "vpn.zarn.example", reachable.target())}));
    start();
    const json reply = connect("secure");
    EXPECT_EQ(reply["message"], "Stable route selected") << reply;
    EXPECT_EQ(reply["trusted"], true);
    EXPECT_EQ(reply["protection_score"], 98);
    const json connected = status_after("connecting");
    EXPECT_EQ(connected["message"], "Stable connection");
    EXPECT_EQ(connected["protection_score"], 98);
    EXPECT_EQ(diagnostics()["active_server_trusted"], false) << "no stored active index";
    disconnect();
}

TEST_F(Connection, SecondConnectLeavesTheFirstClientAlone) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}, 0));
    start();
    const json first = connect("manual");
    ASSERT_EQ(first["state"], "connecting") << first;

    const RunResult again = run(zarnctl({"--socket", socket_, "connect", "--mode", "fastest"}), clean_env());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out + again.err, "error: already connected\n");
    json now = status();
    now.erase("type");
    json expected = first;
    expected.erase("type");
    EXPECT_EQ(now, expected) << "status untouched";
    EXPECT_EQ(starts_when(1).size(), 1u);
    EXPECT_TRUE(process_exists(started_pid()));
    disconnect();
}

TEST_F(Connection, OverlappingConnectsStartOneClient) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    start();
    constexpr int clients = 20;
    std::vector<std::string> replies(clients);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                replies[i] = raw_exchange(socket_, R"({"type":"connect","mode":"fastest","options":{}})"
                                                   "\n")
                                 .reply;
            });
    }
    int connecting = 0;
    int refused = 0;
    for (const std::string& reply : replies) {
        const json parsed = json::parse(reply);
        if (parsed["type"] == "status" && parsed["state"] == "connecting") ++connecting;
        if (parsed["type"] == "error" && parsed["message"] == "already connected") ++refused;
    }
    EXPECT_EQ(connecting, 1);
    EXPECT_EQ(refused, clients - 1);
    EXPECT_EQ(starts_when(1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a second start to show
    EXPECT_EQ(starts().size(), 1u);
    disconnect();
    EXPECT_FALSE(process_exists(started_pid()));
}

TEST_F(Connection, ClientThatCannotStart) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    const fs::path missing = dir_ / "no \"such\" client";
    start({}, missing);
    const json before = status();

    const json reply = connect();
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["message"], "failed to start \"" + (dir_ / "no \\\"such\\\" client").string() +
                                    "\"; set ZARN_TRUSTTUNNEL_CLIENT or run zarnd --trusttunnel");
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(fs::exists(state_ / "config.toml")) << "written before the start failed, and left";
    EXPECT_EQ(diagnostics()["process_running"], false);
    EXPECT_EQ(diagnostics()["trusttunnel_client_exists"], false);
}

// However the client ends, and whenever: the status says so at once, the slot is free
// for a new connect, and config.toml stays for a look at what it was given.
TEST_F(Connection, ClientEndingByItselfIsReported) {
    struct Case {
        Env client_env;
        bool connected_first;  // it outlives the start-up check
        std::string message;
    };
    // A second more than the start-up check waits.
    const std::chrono::milliseconds outliving = startup_check_delay + std::chrono::seconds(1);
    const std::vector<Case> cases{
        {{"ZARN_STAND_IN_EXIT_CODE=1", "ZARN_STAND_IN_EXIT_AFTER_MS=300"}, false, "TrustTunnel exited: exit status: 1"},
        {{"ZARN_STAND_IN_EXIT_CODE=0", "ZARN_STAND_IN_EXIT_AFTER_MS=" + std::to_string(outliving.count())},
         true,
         "TrustTunnel exited: exit status: 0"},
        {{"ZARN_STAND_IN_RAISE=15", "ZARN_STAND_IN_EXIT_AFTER_MS=300"},
         false,
         "TrustTunnel exited: signal: 15 (SIGTERM)"},
    };
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        start(c.client_env);
        ASSERT_EQ(connect()["state"], "connecting");
        json current = status_after("connecting");
        if (c.connected_first) {
            EXPECT_EQ(current["state"], "connected");
            current = status_after("connected");
        }
        EXPECT_EQ(current["state"], "disconnected");
        EXPECT_EQ(current["message"], c.message);
        EXPECT_EQ(current["active_server"], nullptr);
        EXPECT_EQ(current["protection_score"], 0);
        const json report = diagnostics();
        EXPECT_EQ(report["process_running"], false);
        EXPECT_EQ(report["config_exists"], true);

        EXPECT_EQ(connect()["state"], "connecting") << "the slot is free again";
        disconnect();
        daemon_.kill();
        fs::remove_all(record_);
    }
}

TEST_F(Connection, DisconnectBeforeTheStartupCheck) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    start();
    ASSERT_EQ(connect()["state"], "connecting");
    const json stopped = disconnect();
    EXPECT_EQ(stopped["message"], "Protection stopped");
    // Past the start-up check of the client that is gone, with half a second for the
    // daemon to act on it: it must change nothing.
    std::this_thread::sleep_for(startup_check_delay + std::chrono::milliseconds(500));
    EXPECT_EQ(status(), json(stopped));

    // With nothing running, a disconnect still clears a leftover config.toml.
    std::ofstream(state_ / "config.toml") << "left over";
    const json again = disconnect();
    EXPECT_EQ(again["state"], "disconnected");
    EXPECT_EQ(again["message"], "Protection stopped");
    EXPECT_FALSE(fs::exists(state_ / "config.toml"));
}

// Every reason a connect is refused, with the status, the slot and the client untouched.
TEST_F(Connection, RefusedConnects) {
    const auto reachable = testing::listen_on_loopback();
    const std::string up = reachable.target();
    const std::string down = testing::refusing_target();
    struct Case {
        std::optional<json> file;  // servers.json; none: no file at all
        std::string mode;
        std::string message;
    };
    const std::vector<Case> cases{
        {std::nullopt, "fastest", "no servers imported"},
        {servers_file({}), "manual", "no servers imported"},
        {servers_file({server("up", "up.example", up)}), "manual", "no server selected"},
        {servers_file({server("up", "up.example", up)}, 1), "manual", "selected server is not available"},
        {servers_file({server("up", "up.example", up, " ")}, 0), "manual", "selected server has no credentials"},
        {servers_file({server("down", "down.example", down)}, 0), "manual", "selected server is unreachable"},
        {servers_file({server("a", "a.example", up, ""), server("b", "b.example", up, "")}, 0), "secure",
         "no reachable server with credentials"},
        {servers_file({server("a", "a.example", down), server("b", "b.example", down)}, 0), "fastest",
         "no reachable server with credentials"},
    };
    start();
    const json initial = status();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.mode);
        fs::remove(state_ / "servers.json");
        if (c.file) store(*c.file);
        const json reply = connect(c.mode);
        EXPECT_EQ(reply["type"], "error");
        EXPECT_EQ(reply["message"], c.message);
        EXPECT_EQ(reachable.take_connections(), 0) << "servers without credentials are never probed";
    }
    EXPECT_EQ(status(), initial);
    EXPECT_TRUE(starts().empty());
    EXPECT_FALSE(fs::exists(state_ / "config.toml"));
}

// A list that cannot be read, or a config.toml that cannot be written: the file's own
// error, naming it, and no client.
TEST_F(Connection, FileErrorsEndTheConnect) {
    const auto reachable = testing::listen_on_loopback();
    start();
    std::ofstream(state_ / "servers.json") << "{\"servers\": [";
    json reply = connect();
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["message"], exchange({{"type", "servers"}})["message"]) << "the same error as the list's";
    EXPECT_EQ(reachable.take_connections(), 0);

    store(servers_file({server("up", "up.example", reachable.target())}));
    fs::create_directory(state_ / "config.toml");  // a directory cannot be written as a file
    reply = connect();
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply["message"], "cannot write " + (state_ / "config.toml").string() + ": " +
                                    std::error_code(EISDIR, std::system_category()).message());
    EXPECT_EQ(status()["state"], "disconnected");
    EXPECT_TRUE(starts().empty());
}

TEST_F(Connection, SilentServerCostsTheProbeLimitThenTheNextIsTried) {
    const auto silent = testing::silent_listener();
    const auto reachable = testing::listen_on_loopback();
    store(servers_file(
        {server("silent", "silent.example", silent.target()), server("up", "up.example", reachable.target())}));
    start();
    const auto began = Clock::now();
    const json reply = connect();
    const auto took = Clock::now() - began;
    EXPECT_EQ(reply["active_server"], "up") << reply;
    EXPECT_GE(took, std::chrono::seconds(2)) << "the silent server was given its whole limit";
    EXPECT_LT(took, std::chrono::seconds(15)) << "and no more than a bounded wait";
    disconnect();
}

const std::string connect_request = R"({"type":"connect","mode":"fastest","options":{}})"
                                    "\n";

// `count` servers at an address that drops the handshake, each costing a whole probe
// limit, then one that answers: a connect that went on probing would start a client.
json silent_then_reachable(const testing::SilentListener& silent, const testing::LoopbackListener& reachable,
                           int count) {
    std::vector<json> list;
    for (int i = 0; i < count; ++i)
        list.push_back(server("silent " + std::to_string(i), "silent.example", silent.target()));
    list.push_back(server("up", "up.example", reachable.target()));
    return servers_file(std::move(list));
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end; !error && entry != end;
         entry.increment(error))
        ++count;
    return count;
}

// The daemon's descriptors once nothing is going on: the connections of the start-up
// check and of the test's first exchanges may take a moment to close.
std::size_t settled_descriptors(pid_t pid) {
    std::size_t now = open_descriptors(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t then = std::exchange(now, open_descriptors(pid));
        if (now == then) break;
    }
    return now;
}

// Polls the daemon's descriptors until `wanted` holds of their count; an upper bound
// only against a hang.
template <typename Wanted>
bool descriptors_come_to(pid_t pid, Wanted wanted, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + within;
    while (!wanted(open_descriptors(pid))) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A disconnect does not queue behind the probing of the connects sent before it: it
// stops them, each says so, and no client is started then or later.
TEST_F(Connection, DisconnectCancelsTheConnectsBeforeItAtOnce) {
    const auto silent = testing::silent_listener();
    const auto reachable = testing::listen_on_loopback();
    store(silent_then_reachable(silent, reachable, 20));
    start();
    const std::size_t idle = settled_descriptors(daemon_.pid());

    // One probing, one waiting for its turn.
    Client probing(socket_);
    ASSERT_TRUE(probing.connected() && probing.send(connect_request));
    Client waiting(socket_);
    ASSERT_TRUE(waiting.connected() && waiting.send(connect_request));
    // Both connections and a probe's socket.
    ASSERT_TRUE(descriptors_come_to(daemon_.pid(), [&](std::size_t open) { return open >= idle + 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto began = Clock::now();
    const json stopped = disconnect();
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1)) << "the disconnect waited for the probes";
    EXPECT_EQ(stopped["state"], "disconnected") << stopped;
    EXPECT_EQ(stopped["message"], "Protection stopped");
    for (Client* client : {&probing, &waiting}) {
        const Exchange reply = client->read_to_end();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.reply, R"({"type":"error","message":"connect cancelled by a disconnect request"})"
                               "\n");
    }

    // Long enough for a client started by a connect that went on to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(status()["state"], "disconnected");
    EXPECT_EQ(diagnostics()["process_running"], false);
    EXPECT_FALSE(fs::exists(state_ / "config.toml"));
    EXPECT_EQ(reachable.take_connections(), 0) << "probing went on past the cancel";

    // Only the connects before it: one sent after the disconnect runs as ever.
    store(servers_file({server("up", "up.example", reachable.target())}));
    EXPECT_EQ(connect()["state"], "connecting");
    EXPECT_EQ(starts_when(1).size(), 1u);
    disconnect();
}

// Twenty silent servers would take 40 s; the connect ends at the total bound, the way it
// ends when nothing answers, and never reaches the server after them.
TEST_F(Connection, ProbingIsBoundedInTotal) {
    const int count = static_cast<int>(route_probing_limit / route_probe_limit) + 5;
    const auto silent = testing::silent_listener();
    const auto reachable = testing::listen_on_loopback();
    store(silent_then_reachable(silent, reachable, count));
    start();
    Client client(socket_);
    const auto began = Clock::now();
    ASSERT_TRUE(client.connected() && client.send(connect_request));
    // Past the usual exchange bound: longer than the answer takes, shorter than the fault.
    ASSERT_TRUE(client.wait_readable(route_probing_limit + std::chrono::seconds(8)));
    const auto took = Clock::now() - began;
    EXPECT_EQ(client.read_line(), R"({"type":"error","message":"no reachable server with credentials"})"
                                  "\n");
    EXPECT_GE(took, route_probing_limit);
    EXPECT_LT(took, route_probing_limit + std::chrono::seconds(4));
    EXPECT_EQ(reachable.take_connections(), 0);
    EXPECT_TRUE(starts().empty());
    EXPECT_FALSE(fs::exists(state_ / "config.toml"));
}

// A client that hangs up mid-connect takes the probing with it: the daemon lets go of
// its connection and the probe's socket at once, and the next request does not wait.
// A half-close is no hang-up: that client still gets its reply.
TEST_F(Connection, AClientThatHangsUpEndsItsConnect) {
    const auto silent = testing::silent_listener();
    const auto reachable = testing::listen_on_loopback();
    store(silent_then_reachable(silent, reachable, 20));
    start();
    const std::size_t idle = settled_descriptors(daemon_.pid());
    {
        Client leaving(socket_);
        ASSERT_TRUE(leaving.connected() && leaving.send(connect_request));
        ASSERT_TRUE(descriptors_come_to(daemon_.pid(), [&](std::size_t open) { return open >= idle + 2; }));
    }
    EXPECT_TRUE(descriptors_come_to(
        daemon_.pid(), [&](std::size_t open) { return open == idle; }, std::chrono::seconds(3)))
        << open_descriptors(daemon_.pid()) << " open, " << idle << " before";
    const auto began = Clock::now();
    EXPECT_EQ(disconnect()["state"], "disconnected");
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(reachable.take_connections(), 0);

    store(silent_then_reachable(silent, reachable, 1));
    const Exchange half_closed = raw_exchange(socket_, connect_request, true);
    const json reply = json::parse(half_closed.reply, nullptr, false);
    EXPECT_EQ(reply["state"], "connecting") << half_closed.reply;
    EXPECT_EQ(reply["active_server"], "up");
    disconnect();
}

TEST_F(Connection, DiagnosticsReport) {
    store(servers_file({server("home", "vpn.zarn.example", "127.0.0.1:9"), server("other", "o.example", "x")}, 0));
    start();
    json report = diagnostics();
    const json initial = [&] {
        json s = status();
        s.erase("type");
        return s;
    }();
    EXPECT_EQ(report, (json{{"type", "diagnostics"},
                            {"status", initial},
                            {"state_dir", state_.string()},
                            {"socket_path", socket_.string()},
                            {"trusttunnel_client", stand_in_client.string()},
                            {"trusttunnel_client_exists", true},
                            {"server_count", 2},
                            {"active_server", "home"},
                            {"active_server_trusted", true},
                            {"config_exists", false},
                            {"process_running", false},
                            {"catalog_url", catalog_url},
                            {"dns_exposed", json::array()}}));

    store(servers_file({server("home", "vpn.zarn.example", "127.0.0.1:9")}, 4));
    report = diagnostics();
    EXPECT_EQ(report["server_count"], 1);
    EXPECT_EQ(report["active_server"], nullptr);
    EXPECT_EQ(report["active_server_trusted"], false);
    EXPECT_EQ(exchange({{"type", "servers"}})["active"], 4) << "the list still shows the stored index";

    fs::remove(state_ / "servers.json");
    report = diagnostics();
    EXPECT_EQ(report["server_count"], 0);
    EXPECT_EQ(report["active_server"], nullptr);

    std::ofstream(state_ / "servers.json") << "{\"servers\": [";
    report = diagnostics();
    EXPECT_EQ(report["type"], "error") << report;
    EXPECT_EQ(report.size(), 2u) << "an error, not part of a report";
}

TEST_F(Connection, DefaultClientNameIsLookedUpInTheWorkingDirectoryOnly) {
    // zarnd started without --trusttunnel: the default bare name, which is not a file
    // in the daemon's working directory, even where PATH could find one.
    fs::create_directories(dir_ / "bin");
    fs::copy_file(stand_in_client, dir_ / "bin" / "trusttunnel_client");
    Env env = clean_env();
    env[0] = "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin";
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("ZARN_CATALOG_URL="); });
    ASSERT_TRUE(daemon_.start({zarnd_path(), "--state-dir", state_, "--socket", socket_}, env, socket_, dir_.path()));
    const json report = diagnostics();
    EXPECT_EQ(report["trusttunnel_client"], "trusttunnel_client");
    EXPECT_EQ(report["trusttunnel_client_exists"], false);
    EXPECT_EQ(report["catalog_url"], "https://catalog.zarn.example/api/servers.json");

    // Starting it does search PATH.
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    EXPECT_EQ(connect()["state"], "connecting");
    EXPECT_EQ(diagnostics()["process_running"], true);
    disconnect();
}

}  // namespace
}  // namespace zarn::e2e
