// The stand-in's TUN mode, which the kill switch's tests rely on to put an interface
// named like the real client's in the daemon's namespace: it makes the device, says its
// name, holds it while it runs, fails the way the client does when it cannot, and
// answers the daemon's DNS probe through it until told to stall.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/tunnel_config.hpp"
#include "daemon/checks/dns_probe.hpp"
#include "harness.hpp"
#include "support/file_text.hpp"
#include "support/network_namespace.hpp"
#include "support/run_to_end.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using testing::NetNamespace;
using testing::read_file;

const std::string stand_in = ZARN_E2E_TUNNEL_CLIENT;

// A document the stand-in takes, for the endpoint of the two-host rig.
std::string endpoint_document() {
    Server server;
    server.host = "vpn.example.net";
    server.address = "198.18.0.2";
    server.username = "alice";
    server.password = "s3cret";
    return render_config(server, ConnectOptions{});
}

// A child killed and reaped at the end, whatever the test did.
struct Child {
    pid_t pid = -1;
    ~Child() { kill_and_reap(); }
    // The wait status.
    int kill_and_reap() {
        int status = 0;
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// The stand-in in `home` with the document in `dir`, in the TUN mode named, recording
// in `dir`; its output in dir/out and dir/err.
pid_t start_in(const NetNamespace& home, const TempDir& dir, const std::string& mode, const std::string& more = {}) {
    std::vector<std::string> argv = home.exec_prefix();
    argv.insert(argv.end(), {stand_in, "-c", (dir / "config.toml").string()});
    Env env = clean_env({"ZARN_STAND_IN_TUN=" + mode, "ZARN_STAND_IN_RECORD_DIR=" + dir.path().string()});
    if (!more.empty()) env.push_back(more);
    return spawn_logged(argv, env, dir / "out", dir / "err");
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
}

TEST(TunStandIn, HoldsAKernelNamedDeviceInItsNamespaceUntilKilled) {
    if (const auto why = testing::network_namespaces_unavailable()) GTEST_SKIP() << *why;
    TempDir dir;
    std::ofstream(dir / "config.toml") << endpoint_document();
    const NetNamespace home = NetNamespace::create("tun");

    Child child{start_in(home, dir, "1")};
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "tun_device"); }, startup_deadline))
        << "stderr: " << read_file(dir / "err");

    const std::string name = read_file(dir / "tun_device");
    EXPECT_TRUE(std::regex_match(name, std::regex("tun[0-9]+"))) << name;
    EXPECT_TRUE(eventually([&] { return read_file(dir / "out") == "TUN device " + name + " up\n"; }, 5s))
        << read_file(dir / "out");
    EXPECT_EQ(read_file(dir / "starts"), std::to_string(child.pid) + " ok\n");
    const auto link = home.run({"ip", "-o", "link", "show", "dev", name});
    EXPECT_EQ(link.status, 0) << link.err;
    EXPECT_TRUE(std::regex_search(link.out, std::regex("<[^>]*POINTOPOINT[^>]*[<,]UP[,>]"))) << link.out;

    const int status = child.kill_and_reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(eventually(
        [&] {
            return home.run({"ip", "link", "show", "dev", name}).status != 0;
        },
        5s))
        << "the device outlived the stand-in";
}

// The mode the installed service is tried with: the client's own steps around the
// device, undone by a stop, including what a killed run left behind.
TEST(TunStandIn, SetsUpAndUndoesTheClientsAddressesRoutesAndRules) {
    if (const auto why = testing::network_namespaces_unavailable()) GTEST_SKIP() << *why;
    TempDir dir;
    std::ofstream(dir / "config.toml") << endpoint_document();  // with smart routing, as by default
    const NetNamespace home = NetNamespace::create("tunsys");
    ASSERT_EQ(home.run({"ip", "rule", "add", "priority", "30801", "lookup", "880"}).status, 0);  // a killed run's

    Child child{start_in(home, dir, "system")};
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "tun_device"); }, startup_deadline))
        << read_file(dir / "out") << read_file(dir / "err");
    const std::string name = read_file(dir / "tun_device");

    const std::string out = read_file(dir / "out");
    EXPECT_TRUE(out.starts_with("Device " + name + " opened\nDevice " + name + " is up (mtu 1280, ")) << out;
    EXPECT_NE(out.find("\nRoutes set up in table 880\nSystem DNS servers are "), std::string::npos) << out;
    EXPECT_EQ(read_file(dir / "err"), "");
    EXPECT_NE(home.run({"ip", "-o", "addr", "show", "dev", name}).out.find("inet 198.19.0.2/32"), std::string::npos);
    const std::string v4 = home.run({"ip", "route", "show", "table", "880"}).out;
    // Everything less the nine local networks of smart routing (six of them IPv4), as the
    // fewest networks: 41, every one through the device, so none outlives it.
    const auto lines = std::ranges::count(v4, '\n');
    EXPECT_EQ(lines, 41) << v4;
    EXPECT_EQ(lines, std::ranges::count(home.run({"ip", "route", "show", "dev", name, "table", "880"}).out, '\n'));
    for (const char* kept : {"1.0.0.0/8 ", "11.0.0.0/8 ", "169.255.0.0/16 ", "192.169.0.0/16 ", "208.0.0.0/4 "})
        EXPECT_NE(("\n" + v4).find(std::string("\n") + kept), std::string::npos) << kept << " missing:\n" << v4;
    for (const char* cut : {"default", "10.0.0.0", "192.168.", "224.0.0.0", "\n0.0.0.0/"})
        EXPECT_EQ(("\n" + v4).find(cut), std::string::npos) << cut << " is routed:\n" << v4;
    const std::string rules = home.run({"ip", "rule"}).out;
    EXPECT_NE(rules.find("30801:\tfrom all lookup 880"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("lookup 880"), rules.rfind("lookup 880")) << "the stale rule stayed: " << rules;

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_file(dir / "out").ends_with("Stopping on SIGTERM\nTunnel closed\n")) << read_file(dir / "out");
    EXPECT_EQ(home.run({"ip", "route", "show", "table", "880"}).out, "");
    EXPECT_EQ(home.run({"ip", "rule"}).out.find("880"), std::string::npos);
    EXPECT_NE(home.run({"ip", "link", "show", "dev", name}).status, 0) << "the device outlived the stand-in";
}

// The daemon's own probe, from the stand-in's namespace: a tunnel that answers, one that
// stalls either way, one that recovers, and devices it must not or cannot be sent through.
TEST(TunStandIn, AnswersTheDaemonsDnsProbeThroughItsDeviceUntilToldToStall) {
    if (const auto why = testing::network_namespaces_unavailable()) GTEST_SKIP() << *why;
    TempDir dir;
    std::ofstream(dir / "config.toml") << endpoint_document();
    const NetNamespace home = NetNamespace::create("tundns");
    // Strict reverse-path filtering, as many machines have: the answers must still come in.
    ASSERT_EQ(home.run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"}).status, 0);
    const fs::path control = dir / "control";

    Child child{start_in(home, dir, "1", "ZARN_STAND_IN_CONTROL=" + control.string())};
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "tun_device"); }, startup_deadline))
        << "stderr: " << read_file(dir / "err");
    const std::string device = read_file(dir / "tun_device");
    const asio::ip::address resolver = asio::ip::make_address("198.19.0.53");
    const auto probe = [&](const std::string& through, std::chrono::milliseconds limit) {
        return home.inside([&] { return testing::run_to_end(dns_answers_through(through, resolver, limit)); });
    };

    struct Case {
        const char* control;  // written to the control file; nullptr: none
        const char* serving;  // what the stand-in then says it does
        bool answered;
    };
    const Case cases[] = {
        {nullptr, "serve", true},
        {"stall-read\n", "stall-read", false},
        {"stall-answer", "stall-answer", false},
        {"serve\n", "serve", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serving);
        if (c.control != nullptr) std::ofstream(control) << c.control;
        ASSERT_TRUE(eventually([&] { return read_file(dir / "serving") == c.serving; }, 5s))
            << read_file(dir / "serving");
        EXPECT_EQ(probe(device, 1500ms), c.answered);
    }

    // Neither an empty name (which unbinds: the query would take any route, and here the
    // device's route would still answer) nor a missing device sends anything, and
    // neither waits for an answer.
    for (const std::string missing : {"", "nosuchtun0"}) {
        SCOPED_TRACE(missing);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(probe(missing, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

TEST(TunStandIn, WithoutTheRightToMakeADeviceFailsAsTheClientDoes) {
    TempDir dir;
    give_to_ordinary_user(dir.path(), fs::perms::owner_all);
    std::ofstream(dir / "config.toml") << endpoint_document();

    // An ordinary user may not make network devices (when we are one already, neither may we).
    const RunResult result = run(as_ordinary_user({stand_in, "-c", (dir / "config.toml").string()}),
                                 clean_env({"ZARN_STAND_IN_TUN=1", "ZARN_STAND_IN_RECORD_DIR=" + dir.path().string()}));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: cannot create the TUN device: ")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(read_file(dir / "starts").find(" no TUN device: "), std::string::npos) << read_file(dir / "starts");
    EXPECT_FALSE(fs::exists(dir / "tun_device"));
}

}  // namespace
}  // namespace zarn::e2e
