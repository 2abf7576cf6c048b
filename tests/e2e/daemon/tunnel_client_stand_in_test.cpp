// The stand-in the daemon's tests start in place of the tunnel client: it must take
// every document the daemon renders, refuse what the real client refuses, record what
// it was given and end the way its environment asks.

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/tunnel_config.hpp"
#include "harness.hpp"
#include "support/file_text.hpp"

namespace zarn::e2e {
namespace {

const std::string stand_in = ZARN_E2E_TUNNEL_CLIENT;

using testing::read_file;

Server typical_server() {
    Server server;
    server.host = "de1.example.net";
    server.address = "203.0.113.10";
    server.username = "alice";
    server.password = "s3cret";
    return server;
}

// Holds text instead of paths, because the directory belongs to run_on and its object is gone when
// the outcome is returned.
struct Outcome {
    RunResult result;
    std::string starts;    // the whole `starts` file
    std::string pid;       // the first word of `starts`
    std::string recorded;  // config-<pid>.toml
};

// Runs the stand-in on `document` (written to a file) with recording on.
Outcome run_on(const std::string& document, Env env = clean_env({"ZARN_STAND_IN_EXIT_CODE=0"})) {
    // A new directory for each run, so that `starts` holds the line of this run alone.
    TempDir dir;
    std::ofstream(dir / "config.toml", std::ios::binary) << document;
    env.push_back("ZARN_STAND_IN_RECORD_DIR=" + dir.path().string());
    Outcome outcome;
    outcome.result = run({stand_in, "-c", dir / "config.toml"}, env);
    outcome.starts = read_file(dir / "starts");
    // "4711 ok\n" has its first space at 4 and gives "4711". If nothing was recorded, both strings
    // are empty and the caller's comparison with `starts` fails.
    outcome.pid = outcome.starts.substr(0, outcome.starts.find(' '));
    outcome.recorded = read_file(dir / ("config-" + outcome.pid + ".toml"));
    return outcome;
}

TEST(TunnelClientStandIn, AcceptsWhatTheDaemonRenders) {
    Server ipv6 = typical_server();
    ipv6.address = "2001:db8::5";  // rendered as [2001:db8::5]:443
    ipv6.protocol = "quic";        // rendered as http3
    Server odd = typical_server();
    odd.address = "198.51.100.7:8443";
    odd.host = "h\"o\\st";
    // The space after \x01 ends the escape: without it the letters c, a and f would be read as
    // more hex digits. The zero byte is added as a string of its own because construction from a
    // literal stops at the first one.
    odd.password = std::string("pa\nss\x01 caf\xC3\xA9") + std::string(1, '\0');
    odd.anti_dpi = true;

    const std::string documents[] = {
        render_config(typical_server(), ConnectOptions{}),
        render_config(ipv6, ConnectOptions{.anti_dpi = false, .smart_routing = true, .protocol = std::nullopt}),
        render_config(odd, ConnectOptions{}),
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        const Outcome outcome = run_on(document);
        EXPECT_EQ(outcome.result.status, 0);
        // Comparing the whole file also proves that there was exactly one start and that nothing
        // follows its verdict.
        EXPECT_EQ(outcome.starts, outcome.pid + " ok\n");
        EXPECT_EQ(outcome.recorded, document);
    }
}

TEST(TunnelClientStandIn, RejectsWhatTheRealClientRefuses) {
    const std::string good = render_config(typical_server(), ConnectOptions{});
    // One textual edit of a valid document: the first occurrence of `from` becomes `to`, and an
    // empty `to` deletes it. With a single thing wrong in each document, the recorded reason can
    // be tied to that edit.
    struct Case {
        std::string name;
        std::string from;
        std::string to;
        std::string reason;  // part of the recorded reason
    };
    // The address rows sit on the edges of host:port. 65536 is one more than a 16-bit port can
    // hold. "2001:db8::1:443" would pass a plain split at the last colon as host 2001:db8::1 and
    // port 443, so it must be refused for its missing brackets.
    const Case cases[] = {
        {"no vpn_mode", "vpn_mode = \"general\"\n", "", "vpn_mode"},
        {"vpn_mode not text", "vpn_mode = \"general\"", "vpn_mode = 1", "vpn_mode"},
        {"no endpoint", "[endpoint]", "[server]", "[endpoint]"},
        {"no password", "password = \"s3cret\"\n", "", "password"},
        {"empty addresses", "[\"203.0.113.10:443\"]", "[]", "addresses"},
        {"address not text", "[\"203.0.113.10:443\"]", "[443]", "addresses"},
        {"address without port", "\"203.0.113.10:443\"", "\"203.0.113.10\"", "203.0.113.10"},
        {"one of two without port", "\"203.0.113.10:443\"", "\"203.0.113.10:443\", \"de1.example.net\"",
         "de1.example.net"},
        {"bare IPv6", "\"203.0.113.10:443\"", "\"::1\"", "::1"},
        {"bare IPv6 ending in digits", "\"203.0.113.10:443\"", "\"2001:db8::1:443\"", "2001:db8::1:443"},
        {"bracketed IPv6 without port", "\"203.0.113.10:443\"", "\"[::1]\"", "[::1]"},
        {"port zero", "\"203.0.113.10:443\"", "\"203.0.113.10:0\"", "203.0.113.10:0"},
        {"port too large", "\"203.0.113.10:443\"", "\"203.0.113.10:65536\"", "203.0.113.10:65536"},
        {"signed port", "\"203.0.113.10:443\"", "\"203.0.113.10:+443\"", "203.0.113.10:+443"},
        {"quic upstream", "\"http2\"", "\"quic\"", "quic"},
        {"no listener.tun", "[listener.tun]", "[listener.socks]", "[listener.tun]"},
        {"syntax error", "[endpoint]", "[endpoint", "TOML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string broken = good;
        const std::size_t at = broken.find(c.from);
        // If the renderer's wording changes, `from` is no longer found. Stopping here says so
        // plainly; going on would make replace throw on a position past the end.
        ASSERT_NE(at, std::string::npos);
        broken.replace(at, c.from.size(), c.to);

        const Outcome outcome = run_on(broken);
        // The environment asks for exit code 0, so a 1 shows that a refusal takes precedence over
        // the requested ending.
        EXPECT_EQ(outcome.result.status, 1);
        const std::string prefix = outcome.pid + " rejected: ";
        EXPECT_TRUE(outcome.starts.starts_with(prefix)) << outcome.starts;
        // The search starts behind the prefix, so neither the pid nor the word "rejected" can
        // satisfy it.
        EXPECT_NE(outcome.starts.find(c.reason, prefix.size()), std::string::npos) << outcome.starts;
        // The first line break must be the last character, which keeps a reason on one line even
        // when it comes from a parser. An empty file is caught by the prefix check above.
        EXPECT_EQ(outcome.starts.find('\n'), outcome.starts.size() - 1) << outcome.starts;
        EXPECT_EQ(outcome.recorded, broken);
    }
}

TEST(TunnelClientStandIn, RecordsAnUnreadableConfig) {
    TempDir dir;
    // Calls run directly because run_on would write the config file that has to be missing here.
    const RunResult result =
        run({stand_in, "-c", dir / "missing.toml"},
            clean_env({"ZARN_STAND_IN_EXIT_CODE=0", "ZARN_STAND_IN_RECORD_DIR=" + dir.path().string()}));
    EXPECT_EQ(result.status, 1);
    const std::string starts = read_file(dir / "starts");
    const std::string pid = starts.substr(0, starts.find(' '));
    EXPECT_EQ(starts, pid + " unreadable: No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / ("config-" + pid + ".toml")));
}

TEST(TunnelClientStandIn, WrongCommandLineOrSettingsExitTwoWithoutRecording) {
    TempDir dir;
    const std::string config = (dir / "config.toml").string();
    std::ofstream(config) << render_config(typical_server(), ConnectOptions{});
    const std::string record = "ZARN_STAND_IN_RECORD_DIR=" + dir.path().string();

    const std::vector<std::string> command_lines[] = {
        {stand_in}, {stand_in, "-c"}, {stand_in, "-x", config}, {stand_in, config}, {stand_in, "-c", config, "extra"},
    };
    // The config file is valid throughout, so status 2 can come only from the arguments; a refused
    // document would give 1.
    for (const auto& argv : command_lines) {
        SCOPED_TRACE(argv.size());
        EXPECT_EQ(run(argv, clean_env({record, "ZARN_STAND_IN_EXIT_CODE=0"})).status, 2);
    }
    // Each value is wrong by itself: empty, not a number, with a unit behind it, or out of range.
    // 256 is one more than the eight bits of an exit status can carry.
    const std::string settings[] = {
        "ZARN_STAND_IN_EXIT_CODE=",       "ZARN_STAND_IN_EXIT_CODE=abc",
        "ZARN_STAND_IN_EXIT_CODE=256",    "ZARN_STAND_IN_EXIT_CODE=-1",
        "ZARN_STAND_IN_EXIT_AFTER_MS=-5", "ZARN_STAND_IN_EXIT_AFTER_MS=5ms",
        "ZARN_STAND_IN_RAISE=0",          "ZARN_STAND_IN_RAISE=999",
        "ZARN_STAND_IN_RAISE=TERM",
        "ZARN_STAND_IN_RAISE=17",  // SIGCHLD would not end the process
        "ZARN_STAND_IN_TUN=yes",          "ZARN_STAND_IN_TUN=",
    };
    for (const std::string& setting : settings) {
        SCOPED_TRACE(setting);
        EXPECT_EQ(run({stand_in, "-c", config}, clean_env({record, setting})).status, 2);
    }
    EXPECT_EQ(run({stand_in, "-c", config}, clean_env({record, "ZARN_STAND_IN_EXIT_CODE=0", "ZARN_STAND_IN_RAISE=15"}))
                  .status,
              2);
    // Checked once at the end: all the runs above share this directory, so a single one that
    // recorded would have left the file behind.
    EXPECT_FALSE(fs::exists(dir / "starts"));
}

TEST(TunnelClientStandIn, EndsAsItsEnvironmentAsks) {
    const std::string document = render_config(typical_server(), ConnectOptions{});
    struct Case {
        Env env;
        int status;
        int signal;
    };
    // A process ended by a signal has no exit status, so those rows expect -1 and the signal
    // instead. The rows with a delay check that it leaves the kind of ending unchanged.
    const Case cases[] = {
        {clean_env({"ZARN_STAND_IN_EXIT_CODE=7"}), 7, 0},
        {clean_env({"ZARN_STAND_IN_EXIT_CODE=3", "ZARN_STAND_IN_EXIT_AFTER_MS=30"}), 3, 0},
        {clean_env({"ZARN_STAND_IN_RAISE=15"}), -1, SIGTERM},
        {clean_env({"ZARN_STAND_IN_RAISE=10", "ZARN_STAND_IN_EXIT_AFTER_MS=30"}), -1, SIGUSR1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.back());
        const Outcome outcome = run_on(document, c.env);
        EXPECT_EQ(outcome.result.status, c.status);
        EXPECT_EQ(outcome.result.signal, c.signal);
        // The verdict is on disk before the ending, even when that ending is a signal.
        EXPECT_EQ(outcome.starts, outcome.pid + " ok\n");
    }

    // Recording is optional.
    TempDir dir;
    std::ofstream(dir / "config.toml") << document;
    EXPECT_EQ(run({stand_in, "-c", dir / "config.toml"}, clean_env({"ZARN_STAND_IN_EXIT_CODE=5"})).status, 5);
}

TEST(TunnelClientStandIn, WithoutExitSettingsRunsUntilKilled) {
    TempDir dir;
    const std::string config = (dir / "config.toml").string();
    std::ofstream(config) << render_config(typical_server(), ConnectOptions{});
    const std::string record = "ZARN_STAND_IN_RECORD_DIR=" + dir.path().string();
    const std::string path = "PATH=/usr/bin:/bin";
    // posix_spawn takes pointers to non-const characters but does not change the strings. They
    // point into the named strings above, which must outlive the call, and the null marks the end
    // of the list.
    std::vector<char*> argv{const_cast<char*>(stand_in.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>(config.c_str()), nullptr};
    std::vector<char*> envp{const_cast<char*>(path.c_str()), const_cast<char*>(record.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, stand_in.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    // The deadline only keeps a broken stand-in from hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + startup_deadline;
    while (read_file(dir / "starts").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int status = 0;
    // With WNOHANG the result is 0 while the process still runs, and its pid if it has ended, in
    // which case it is reaped here.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // Only a process not yet reaped may be signalled: after the wait above has collected it, its
    // pid could belong to another process.
    if (ended == 0) ::kill(pid, SIGKILL);
    // The pid comes from posix_spawn here, so this proves that the recorded first word is the real
    // process id, which the other tests take on trust.
    EXPECT_EQ(read_file(dir / "starts"), std::to_string(pid) + " ok\n");
    EXPECT_EQ(ended, 0) << "the stand-in ended by itself";
    if (ended == 0) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // SIGKILL as the cause shows that the process was still running until this test ended it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace zarn::e2e
