// zarnd against local clients that try to hold on to it: connections that send nothing
// or never finish their line, clients that never read their reply, crowds of idle
// connections and floods of lines without an end. Each is dropped once its time is up,
// what they make the daemon hold stays within its budgets, and others are answered meanwhile.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "connection_fixture.hpp"
#include "core/server.hpp"
#include "harness.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1024 * 1024;
constexpr auto short_timeout = 1000ms;
const std::string short_timeout_setting = "ZARN_SOCKET_TIMEOUT_MS=1000";
// Longer than any of these tests: what holds the hostile clients back is not the clock.
const std::string long_timeout_setting = "ZARN_SOCKET_TIMEOUT_MS=600000";
const std::string servers_request = "{\"type\":\"servers\"}\n";

// zarnd in `dir` with `extra` environment, started through `wrapper` (such as prlimit) when given.
bool start_daemon(Daemon& daemon, const TempDir& dir, std::initializer_list<std::string> extra,
                  std::vector<std::string> wrapper = {}) {
    const fs::path socket = dir / "zarnd.sock";
    std::vector<std::string> argv = std::move(wrapper);
    for (const fs::path& arg : {zarnd_path(), fs::path("--state-dir"), dir / "state", fs::path("--socket"), socket,
                                fs::path("--trusttunnel"), fs::path("/nonexistent")})
        argv.push_back(arg.string());
    return daemon.start(argv, clean_env(extra), socket, dir.path());
}

// servers.json with `count` servers: about 240 bytes each in a "servers" reply.
void write_server_list(const fs::path& state_dir, int count) {
    ServersFile file;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        file.servers.push_back(*server_from_parts("server-" + n + ".example", "10.20.30.40:443", "user",
                                                  "password-" + n, "2031-01-01", "subscription", "user-id"));
    }
    fs::create_directories(state_dir);
    std::ofstream(state_dir / "servers.json", std::ios::binary) << encode_servers_file(file);
}

// The test itself holds one descriptor per client.
void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted) return;
    ASSERT_GE(limit.rlim_max, wanted) << "this test needs " << wanted << " open descriptors";
    limit.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST(SocketTimeout, ClosesConnectionsThatHaveNotSentTheirLineInTime) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(start_daemon(daemon, dir, {short_timeout_setting}));

    struct Case {
        const char* name;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half a request", "{\"type\":"},
        {"a whole request without its line feed, the stream left open", "{\"type\":\"status\"}"},
        {"most of a mebibyte without a line feed", std::string(mebibyte - 100, ' ')},
    };
    const auto began = Clock::now();
    std::vector<Client> clients;
    clients.reserve(cases.size());
    for (const Case& c : cases) {
        clients.emplace_back(daemon.socket());
        ASSERT_TRUE(clients.back().connected()) << c.name;
        ASSERT_TRUE(clients.back().send(c.sent)) << c.name;
    }
    expect_answers_status(daemon);  // nobody else waits for them meanwhile
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Exchange rest = clients[i].read_to_end();
        EXPECT_TRUE(rest.closed);
        EXPECT_EQ(rest.reply, "");
        if (i == 0) {
            EXPECT_GE(Clock::now() - began, short_timeout) << "closed before its time was up";
        }
    }

    // The bound is on the whole line, not on the silence between bytes.
    Client trickle(daemon.socket());
    ASSERT_TRUE(trickle.connected());
    const auto started = Clock::now();
    bool refused = false;
    while (!refused && Clock::now() - started < exchange_deadline) {
        refused = !trickle.send(" ");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refused) << "a line sent a byte at a time was never cut off";
    EXPECT_GE(Clock::now() - started, short_timeout);
    const Exchange rest = trickle.read_to_end();
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.reply, "");
    expect_answers_status(daemon);
}

TEST(SocketTimeout, ClosesAClientThatDoesNotTakeItsReplyInTime) {
    TempDir dir;
    write_server_list(dir / "state", 10'000);  // a reply of megabytes: far more than a socket buffer holds
    Daemon daemon;
    ASSERT_TRUE(start_daemon(daemon, dir, {short_timeout_setting}));
    const Exchange whole = raw_exchange(daemon.socket(), servers_request);
    ASSERT_TRUE(whole.reply.starts_with("{\"type\":\"servers\",")) << whole.reply.substr(0, 200);
    ASSERT_GT(whole.reply.size(), 2 * mebibyte);

    Client stalled(daemon.socket());
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send(servers_request));
    // Its reply has begun: from here on the time is the client's.
    ASSERT_TRUE(stalled.wait_readable(exchange_deadline));
    expect_answers_status(daemon);
    std::this_thread::sleep_for(3 * short_timeout);

    const Exchange rest = stalled.read_to_end();
    EXPECT_TRUE(rest.closed);
    EXPECT_LT(rest.reply.size(), whole.reply.size()) << "the whole reply was still held for it";
    EXPECT_TRUE(whole.reply.starts_with(rest.reply)) << "what it got is the start of the same reply";
    expect_answers_status(daemon);
}

// A connect that takes longer than the bound: a silent server costs the whole probe limit.
class SocketTimeoutWhileAnswering : public Connection {};

TEST_F(SocketTimeoutWhileAnswering, DoesNotCountTheTimeSpentAnswering) {
    const auto silent = testing::silent_listener();
    const auto reachable = testing::listen_on_loopback();
    store(servers_file(
        {server("silent", "silent.example", silent.target()), server("up", "up.example", reachable.target())}));
    start({short_timeout_setting});
    const auto began = Clock::now();
    const json reply = connect();
    ASSERT_GE(Clock::now() - began, 2 * short_timeout) << "the answer did not take long enough to tell";
    EXPECT_EQ(reply["type"], "status") << reply;
    EXPECT_EQ(reply["active_server"], "up") << reply;
    disconnect();
}

TEST(SocketTimeout, AnInvalidSettingStopsTheDaemonAtStart) {
    for (const std::string value : {"0", "-1", "abc", "1.5", " 10", "86400001", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        const RunResult result = run({zarnd_path(), "--state-dir", dir / "state", "--socket", dir / "zarnd.sock",
                                      "--trusttunnel", "/nonexistent"},
                                     clean_env({"ZARN_SOCKET_TIMEOUT_MS=" + value}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "Error: ZARN_SOCKET_TIMEOUT_MS must be a whole number from 1 to 86400000, not \"" + value + "\"\n");
    }
}

TEST(SocketCrowd, AnswersWhileElevenHundredConnectionsSitIdle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime's descriptors of its own make the count meaningless";
#endif
    constexpr int idle_count = 1100;
    allow_descriptors(idle_count + 100);
    TempDir dir;
    Daemon daemon;
    // The soft limit most systems start a service with, under a higher hard limit.
    ASSERT_TRUE(start_daemon(daemon, dir, {long_timeout_setting}, {"/usr/bin/prlimit", "--nofile=1024:4096"}));

    std::vector<Client> idle;
    idle.reserve(idle_count);
    for (int i = 0; i < idle_count; ++i) {
        idle.emplace_back(daemon.socket());
        ASSERT_TRUE(idle.back().connected()) << "client " << i;
    }
    expect_answers_status(daemon);
    EXPECT_TRUE(daemon.alive()) << daemon.stderr_text();
}

TEST(SocketBudgets, PrivateMemoryStaysBoundedWhateverClientsSend) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine: the figure would be its own";
#endif
    constexpr int flooders = 400;
    constexpr int stalled_readers = 150;
    allow_descriptors(flooders + stalled_readers + 100);
    TempDir dir;
    write_server_list(dir / "state", 10'000);
    Daemon daemon;
    ASSERT_TRUE(start_daemon(daemon, dir, {long_timeout_setting}));

    // Where the daemon stands once it has answered the list: the buffers of a list request
    // are kept for the next one.
    ASSERT_TRUE(raw_exchange(daemon.socket(), servers_request).reply.starts_with("{\"type\":\"servers\","));
    const auto base = daemon.rss_anon_kib();
    ASSERT_TRUE(base.has_value());
    std::uint64_t peak = *base;
    const auto sample = [&] {
        if (const auto now = daemon.rss_anon_kib()) peak = std::max(peak, *now);
    };

    // Lines of a mebibyte that never end. A daemon that held them all would hold 400 MiB.
    const std::string endless(mebibyte - 1, 'a');
    std::vector<Client> clients;
    clients.reserve(flooders + stalled_readers);
    for (int i = 0; i < flooders; ++i) {
        clients.emplace_back(daemon.socket());
        ASSERT_TRUE(clients.back().connected()) << "flooder " << i;
        clients.back().send(endless);  // refused part way once the daemon holds enough
        if (i % 50 == 0) sample();
    }
    sample();

    // List requests whose replies are never read: megabytes each.
    for (int i = 0; i < stalled_readers; ++i) {
        clients.emplace_back(daemon.socket());
        ASSERT_TRUE(clients.back().connected()) << "reader " << i;
        ASSERT_TRUE(clients.back().send(servers_request)) << "reader " << i;
    }
    for (int i = 0; i < stalled_readers; ++i) {
        // Answered (as far as the socket takes) or dropped: either way the daemon is done with it.
        ASSERT_TRUE(clients[flooders + i].wait_readable(exchange_deadline)) << "reader " << i;
        if (i % 25 == 0) sample();
    }
    sample();

    expect_answers_status(daemon);
    // 16 MiB of partial lines and 32 MiB of unread replies at most, and one list request
    // answered at a time: its file, records, views and reply, a few times the reply's size.
    constexpr std::uint64_t budgets_kib = (16 + 32) * 1024;
    constexpr std::uint64_t in_progress_kib = 32 * 1024;
    EXPECT_LT(peak - *base, budgets_kib + in_progress_kib) << "private KiB, " << *base << " before the clients";
}

// Clients that never read their megabytes of reply sit on the reply budget; a client
// that reads promptly must still get its whole reply, not one cut for want of room.
TEST(SocketBudgets, PromptReadersGetWholeRepliesWhileOthersSitOnTheirs) {
    constexpr int sitters = 16;  // 16 replies of 2.4 MB: more than the whole budget
    constexpr int readers = 128;
    constexpr int reader_threads = 8;
    constexpr int server_count = 10'000;
    allow_descriptors(sitters + reader_threads + 100);
    TempDir dir;
    write_server_list(dir / "state", server_count);
    Daemon daemon;
    ASSERT_TRUE(start_daemon(daemon, dir, {long_timeout_setting}));

    std::vector<Client> sitting;
    sitting.reserve(sitters);
    for (int i = 0; i < sitters; ++i) {
        sitting.emplace_back(daemon.socket());
        ASSERT_TRUE(sitting.back().connected()) << "sitter " << i;
        ASSERT_TRUE(sitting.back().send(servers_request)) << "sitter " << i;
        // Its reply has begun: what the socket did not take is held for it from now on.
        ASSERT_TRUE(sitting.back().wait_readable(exchange_deadline)) << "sitter " << i;
    }

    std::mutex mutex;
    int whole = 0;
    std::vector<std::string> cut;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < reader_threads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < readers / reader_threads; ++i) {
                    const Exchange exchange = raw_exchange(daemon.socket(), servers_request);
                    const auto reply = nlohmann::json::parse(exchange.reply, nullptr, false);
                    const bool complete = exchange.closed && exchange.reply.ends_with('\n') && !reply.is_discarded() &&
                                          reply.value("type", "") == "servers" &&
                                          reply["servers"].size() == static_cast<std::size_t>(server_count);
                    std::lock_guard hold(mutex);
                    if (complete) ++whole;
                    else cut.push_back(std::to_string(exchange.reply.size()) + " bytes");
                }
            });
    }
    EXPECT_EQ(whole, readers) << "cut replies, e.g. " << (cut.empty() ? "" : cut.front());
    expect_answers_status(daemon);
}

}  // namespace
}  // namespace zarn::e2e
