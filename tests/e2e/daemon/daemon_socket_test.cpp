// zarnd's socket protocol as a client sees it: one request line in, one reply line out,
// then the daemon closes; anything that is not a valid request gets no byte back.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace zarn::e2e {
namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

class DaemonSocket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start_in(dir)); }

    TempDir dir;
    Daemon daemon;  // declared after `dir`: killed before its directory goes
};

TEST_F(DaemonSocket, AnswersStatusWithTheInitialStatusAndCloses) {
    const Exchange result = raw_exchange(daemon.socket(), "{\"type\":\"status\"}\n");
    EXPECT_TRUE(result.closed);
    expect_status_reply(result.reply, daemon);
}

TEST_F(DaemonSocket, AnswersOneRequestLineHoweverItIsFramed) {
    struct Case {
        const char* name;
        std::string bytes;
        bool half_close;
    };
    const std::vector<Case> cases = {
        {"leading blanks and CR LF", "   {\"type\":\"status\"}\r\n", false},
        {"Unicode white space around", "\u00a0\u2003\t{\"type\":\"status\"}\u3000\u2028\n", false},
        {"no line feed, then a half-close", "{\"type\":\"status\"}", true},
        {"unknown member", "{\"type\":\"status\",\"extra\":1}\n", false},
        // Only the first line counts: exactly one reply comes back.
        {"two requests in one write", "{\"type\":\"status\"}\n{\"type\":\"status\"}\n", false},
        {"a valid line, then garbage", "{\"type\":\"status\"}\n\xff{not json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange result = raw_exchange(daemon.socket(), c.bytes, c.half_close);
        EXPECT_TRUE(result.closed);
        expect_status_reply(result.reply, daemon);
        expect_answers_status(daemon);
    }
}

TEST_F(DaemonSocket, ClosesWithoutAByteOnAnythingButAValidRequest) {
    struct Case {
        const char* name;
        std::string bytes;
        bool half_close;
    };
    const std::vector<Case> cases = {
        {"empty line", "\n", false},
        {"white space only", " \t\r\n", false},
        {"nothing, then a half-close", "", true},
        {"not JSON", "{\"type\":\n", false},
        {"request split by a line feed", "{\"type\":\n\"status\"}\n", false},
        {"trailing text after the object", "{\"type\":\"status\"} x\n", false},
        {"not an object", "\"status\"\n", false},
        {"no type", "{}\n", false},
        {"unknown type", "{\"type\":\"bogus\"}\n", false},
        {"type in the wrong case", "{\"type\":\"Status\"}\n", false},
        {"negative server index", "{\"type\":\"select_server\",\"index\":-1}\n", false},
        {"connect without a mode", "{\"type\":\"connect\"}\n", false},
        {"connect with an unknown mode", "{\"type\":\"connect\",\"mode\":\"Fastest\"}\n", false},
        {"invalid UTF-8 byte in a string", "{\"type\":\"status\",\"x\":\"\xff\"}\n", false},
        {"overlong UTF-8 encoding", "{\"type\":\"status\",\"x\":\"\xc0\xaf\"}\n", false},
        {"UTF-8 encoded surrogate", "{\"type\":\"status\",\"x\":\"\xed\xa0\x80\"}\n", false},
        {"invalid UTF-8 before the object", "\xfe{\"type\":\"status\"}\n", false},
        {"a NUL and more after the object", std::string("{\"type\":\"status\"}\0junk\n", 23), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange result = raw_exchange(daemon.socket(), c.bytes, c.half_close);
        EXPECT_TRUE(result.closed);
        EXPECT_EQ(result.reply, "");
        expect_answers_status(daemon);
    }

    // A client that connects and hangs up at once.
    EXPECT_TRUE(connects(daemon.socket()));
    expect_answers_status(daemon);
}

TEST_F(DaemonSocket, AnswersEveryFailureWithOneCompactErrorLine) {
    const std::vector<std::string> requests = {
        R"({"type":"import","link":"tt://abc"})",
        R"({"type":"sync_catalog"})",
        R"({"type":"select_server","index":0})",
        R"({"type":"connect","mode":"fastest"})",
        R"({"type":"connect","mode":"secure","options":{"anti_dpi":true,"smart_routing":false,"protocol":"QUIC"}})",
        R"({"type":"connect","mode":"manual"})",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        const Exchange result = raw_exchange(daemon.socket(), request + "\n");
        EXPECT_TRUE(result.closed);
        // One compact line, `type` first.
        ASSERT_FALSE(result.reply.empty());
        EXPECT_EQ(result.reply.find('\n'), result.reply.size() - 1) << result.reply;
        EXPECT_TRUE(result.reply.starts_with(R"({"type":"error","message":")")) << result.reply;
        const auto reply = nlohmann::json::parse(result.reply, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << result.reply;
        EXPECT_EQ(reply.size(), 2u) << result.reply;
        ASSERT_TRUE(reply.contains("message") && reply["message"].is_string()) << result.reply;
        EXPECT_FALSE(reply["message"].get<std::string>().empty());
    }
    expect_answers_status(daemon);
}

TEST_F(DaemonSocket, ALineOfOneMebibyteIsServedAndALongerOneIsDropped) {
    const std::string request = "{\"type\":\"status\"}";
    const std::string longest = std::string(mebibyte - request.size(), ' ') + request;
    ASSERT_EQ(longest.size(), mebibyte);

    const Exchange served = raw_exchange(daemon.socket(), longest + "\n");
    EXPECT_TRUE(served.closed);
    expect_status_reply(served.reply, daemon);

    const Exchange dropped = raw_exchange(daemon.socket(), " " + longest + "\n");
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.reply, "");
    expect_answers_status(daemon);

    // Over the limit with no line feed yet, the rest of the line following later.
    const Exchange split = raw_exchange(daemon.socket(), std::string(mebibyte + 100, ' ') + "\n" + request + "\n");
    EXPECT_TRUE(split.closed);
    EXPECT_EQ(split.reply, "");
    expect_answers_status(daemon);
}

TEST_F(DaemonSocket, StopsReadingAnEndlessLineAndKeepsItsMemoryBounded) {
    // Far more than the daemon may hold: a daemon that kept reading would take it all.
    const std::string flood(64 * mebibyte, 'a');
    const auto rss_before = daemon.rss_kib();
    ASSERT_TRUE(rss_before.has_value());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("flood " + std::to_string(i));
        const Exchange result = raw_exchange(daemon.socket(), flood);
        ASSERT_TRUE(result.closed);
        EXPECT_TRUE(result.write_failed);
        EXPECT_LT(result.written, 16 * mebibyte);
        EXPECT_EQ(result.reply, "");
    }
    expect_answers_status(daemon);
    // Growth rather than a total: a sanitizer build starts bigger and keeps freed blocks
    // in quarantine for a while (a few MiB per flood), yet stays far below one flood.
    const auto rss_after = daemon.rss_kib();
    ASSERT_TRUE(rss_after.has_value());
    EXPECT_LT(*rss_after, *rss_before + 32u * 1024u) << "resident KiB, " << *rss_before << " before the floods";
}

TEST_F(DaemonSocket, IgnoresALineSentAfterTheReply) {
    Client client(daemon.socket());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("{\"type\":\"status\"}\n"));
    const std::string first = client.read_line();
    expect_status_reply(first, daemon);
    client.send("{\"type\":\"status\"}\n");  // may fail: the daemon has closed
    const Exchange rest = client.read_to_end();
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.reply, "");
    expect_answers_status(daemon);
}

TEST_F(DaemonSocket, ServesTwoHundredClientsAtOnce) {
    // A client that stalls mid-line must hold nobody else up.
    Client stalled(daemon.socket());
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send("{\"type\":"));

    std::vector<Client> clients;
    clients.reserve(200);
    for (int i = 0; i < 200; ++i) {
        clients.emplace_back(daemon.socket());
        ASSERT_TRUE(clients.back().connected()) << "client " << i;
    }
    for (Client& client : clients) ASSERT_TRUE(client.send("{\"type\":\"status\"}\n"));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const Exchange result = clients[i].read_to_end();
        ASSERT_TRUE(result.closed);  // one stuck client is enough: don't wait out the rest
        expect_status_reply(result.reply, daemon);
    }

    ASSERT_TRUE(stalled.send("\"status\"}\n"));
    const Exchange late = stalled.read_to_end();
    EXPECT_TRUE(late.closed);
    expect_status_reply(late.reply, daemon);
}

TEST_F(DaemonSocket, SurvivesClientsThatHangUpBeforeTheirReply) {
    // It was started with SIGPIPE at its default (see spawn()): ignoring it is its own doing.
    EXPECT_EQ(daemon.ignores(SIGPIPE), std::optional<bool>(true));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 30; ++i) {
            Client client(daemon.socket());
            ASSERT_TRUE(client.connected());
            EXPECT_TRUE(client.send("{\"type\":\"status\"}\n"));
        }  // closed unread
        expect_answers_status(daemon);
    }
    EXPECT_TRUE(daemon.alive()) << daemon.stderr_text();
}

}  // namespace
}  // namespace zarn::e2e

namespace zarn::e2e {
namespace {

TEST(DaemonDescriptorLimit, KeepsAcceptingAfterRunningOutOfDescriptors) {
    // With few descriptors, a crowd of clients that connect before sending anything makes
    // accept fail with EMFILE. That is a passing shortage: the daemon must wait it out and
    // serve everybody once the first ones are answered, not exit.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check pointers";
#endif
    TempDir dir;
    Daemon daemon;
    const fs::path socket = dir / "zarnd.sock";
    constexpr long descriptor_limit = 48;
    ASSERT_TRUE(daemon.start({"/usr/bin/prlimit", "--nofile=48:48", zarnd_path(), "--state-dir", dir / "state",
                              "--socket", socket, "--trusttunnel", "/nonexistent"},
                             clean_env(), socket, dir.path()));

    std::vector<Client> clients;
    clients.reserve(120);
    for (int i = 0; i < 120; ++i) {
        clients.emplace_back(socket);
        ASSERT_TRUE(clients.back().connected()) << "client " << i;
    }
    // Only send once the daemon holds every descriptor it may have: its next accept fails.
    const fs::path fd_dir = "/proc/" + std::to_string(daemon.pid()) + "/fd";
    // Descriptors inherited from whoever ran the tests may sit above the limit; count below it.
    const auto open_descriptors = [&] {
        long below_limit = 0;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(fd_dir, ignored))
            if (std::stol(entry.path().filename().string()) < descriptor_limit) ++below_limit;
        return below_limit;
    };
    const auto deadline = std::chrono::steady_clock::now() + exchange_deadline;
    while (open_descriptors() < descriptor_limit && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(open_descriptors(), descriptor_limit);
    for (Client& client : clients) ASSERT_TRUE(client.send("{\"type\":\"status\"}\n"));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const Exchange result = clients[i].read_to_end();
        ASSERT_TRUE(result.closed);
        expect_status_reply(result.reply, daemon);
    }
    EXPECT_TRUE(daemon.alive()) << daemon.stderr_text();
    expect_answers_status(daemon);
}

}  // namespace
}  // namespace zarn::e2e
