// zarnd's event log, as the service's journal receives it: off unless asked for, one
// line per event in order, the tunnel client's own words redacted, its last error line
// carried into the status, and never a secret; and the readiness the service manager
// waits for.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connection_fixture.hpp"
#include "harness.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Each expected text is found in a line after the line of the one before it.
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& wanted : expected) {
        while (at < lines.size() && !lines[at].contains(wanted)) ++at;
        if (at == lines.size()) return ::testing::AssertionFailure() << "no line with \"" << wanted << "\" in order";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// The server's password has blanks and no capital, so nothing but knowing it can find it.
const std::string password = "open sesame 42";
const std::string link = "tt://AbCdEf0123456789xyz";
const std::string token = "Zq9XkL2mN4pR7sT1vW";

// What the stand-in client says: its password among ordinary lines on standard output,
// then a coloured error and a farewell on standard error.
Env chatty_client(const std::string& exit_after_ms) {
    return {"ZARN_STAND_IN_EXIT_CODE=0", "ZARN_STAND_IN_EXIT_AFTER_MS=" + exit_after_ms,
            "ZARN_STAND_IN_STDOUT=starting session\nauth: password=" + password + " via " + link + "\n",
            "ZARN_STAND_IN_STDERR=\x1b[31mERROR\x1b[0m session closed: bad credentials for user_8c1f token " + token +
                "\nshutting down\n"};
}

void expect_no_secret(const std::string& text) {
    for (const std::string& secret : {password, link, token, std::string("user_8c1f"), std::string("\x1b")})
        EXPECT_FALSE(text.contains(secret)) << "\"" << secret << "\" in:\n" << text;
}

class EventLogTest : public Connection {};

TEST_F(EventLogTest, TellsEachStepAndTheClientsLastErrorWithoutASecret) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target(), password)}));
    start(chatty_client("300"), stand_in_client, {"--event-log"});

    ASSERT_EQ(connect()["state"], "connecting");
    const json ended = status_after("connecting");
    // The client exits with status 0 after a fatal error: its error line says why.
    EXPECT_EQ(ended["state"], "disconnected");
    EXPECT_EQ(ended["message"],
              "TrustTunnel exited: exit status: 0; ERROR session closed: bad credentials for user_<redacted> token "
              "<redacted>");
    disconnect();
    // Nothing listens where the catalog is said to be.
    EXPECT_EQ(exchange({{"type", "sync_catalog"}})["type"], "error");
    // Refused requests, three alike: one line for the lot.
    for (int i = 0; i < 3; ++i) raw_exchange(socket_, "{\"type\": \"nonsense\"}\n");
    raw_exchange(socket_, std::string(2 * 1024 * 1024, 'x'));
    ASSERT_EQ(daemon_.stop(SIGTERM), 0);

    const std::string log = daemon_.stderr_text();
    const auto lines = lines_of(log);
    const std::string pid = std::to_string(started_pid());
    EXPECT_TRUE(in_order(
        lines,
        {
            " started: state directory " + state_.string() + ", socket " + socket_.string() + ", tunnel client " +
                stand_in_client.string(),
            "connect: mode fastest, server \"edge\" at " + reachable.target(),
            "TrustTunnel started: pid " + pid,
            "TrustTunnel: starting session",
            "TrustTunnel: auth: password=<redacted> via tt://<redacted>",
            "TrustTunnel: ERROR session closed: bad credentials for user_<redacted> token <redacted>",
            "TrustTunnel: shutting down",
            "TrustTunnel " + pid + " ended by itself; status: TrustTunnel exited: exit status: 0; ERROR session closed",
            "disconnect: no tunnel was up",
            "catalog sync failed: ",
            "refused a request: not a valid request line",
            "refused a request: request line over the size limit",
            "stopping on SIGTERM",
            "stopped",
        }))
        << log;
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.contains("not a valid request"); }), 1)
        << log;
    // Standard error is a file here, not the journal: no priority prefixes.
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("<")) << line;
    expect_no_secret(log);
    // Nor does the status tell any client a secret (read as text: a JSON dump would
    // escape an ESC byte and hide it).
    expect_no_secret(ended["message"].get<std::string>());
}

TEST_F(EventLogTest, ADisconnectStopsTheRunningClientAndSaysSo) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target(), password)}));
    start({}, stand_in_client, {"--event-log"});
    ASSERT_EQ(connect()["state"], "connecting");
    ASSERT_EQ(status_after("connecting")["state"], "connected");
    EXPECT_EQ(disconnect()["message"], "Protection stopped");
    const std::string pid = std::to_string(started_pid());
    ASSERT_EQ(daemon_.stop(SIGTERM), 0);
    EXPECT_TRUE(in_order(
        lines_of(daemon_.stderr_text()),
        {"TrustTunnel started: pid " + pid, "disconnect: TrustTunnel " + pid + " stopped (signal: 9 (SIGKILL))",
         "stopping on SIGTERM", "disconnect: no tunnel was up", "stopped"}))
        << daemon_.stderr_text();
}

TEST_F(EventLogTest, APlainRunPrintsNothingButTheClientIsStillHeard) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target(), password)}));
    start(chatty_client("300"), stand_in_client);
    ASSERT_EQ(connect()["state"], "connecting");
    // Read even with the log off: its error line still reaches the status.
    EXPECT_TRUE(status_after("connecting")["message"].get<std::string>().contains("bad credentials"));
    raw_exchange(socket_, "nonsense\n");
    ASSERT_EQ(daemon_.stop(SIGTERM), 0);
    EXPECT_EQ(daemon_.stderr_text(), "");
}

// A client that writes far more than a pipe holds, in one overlong line and many short
// ones, is drained to the end: it is never blocked, and the line is cut, not split.
TEST_F(EventLogTest, AFloodOfOutputIsDrainedAndAnOverlongLineIsCut) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target(), password)}));
    // An environment string holds at most 128 KiB; twice a pipe's 64 KiB is enough.
    std::string flood = std::string(100 * 1024, 'a') + "\n";
    for (int i = 0; i < 2000; ++i) flood += "line " + std::to_string(i) + "\n";
    start({"ZARN_STAND_IN_STDOUT=" + flood, "ZARN_STAND_IN_EXIT_CODE=3"}, stand_in_client, {"--event-log"});
    ASSERT_EQ(connect()["state"], "connecting");
    EXPECT_EQ(status_after("connecting")["message"], "TrustTunnel exited: exit status: 3");
    ASSERT_EQ(daemon_.stop(SIGTERM), 0);
    const auto lines = lines_of(daemon_.stderr_text());
    EXPECT_TRUE(in_order(
        lines, {"TrustTunnel: " + std::string(4096, 'a') + " [cut]", "TrustTunnel: line 0", "TrustTunnel: line 1999"}));
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("TrustTunnel: a"); }), 1);
}

// Under the service manager, standard error is the journal's stream (JOURNAL_STREAM
// names it): then each line starts with its priority.
TEST_F(EventLogTest, UnderTheJournalEachLineCarriesItsPriority) {
    const fs::path err = dir_ / "journal.stderr";
    const fs::path out = dir_ / "journal.stdout";
    std::ofstream(err).flush();
    struct stat info {};
    ASSERT_EQ(::stat(err.c_str(), &info), 0);
    const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target())}));
    // No client to start: the connect fails, a warning.
    const pid_t pid = spawn_logged(
        {zarnd_path(), "--state-dir", state_, "--socket", socket_, "--trusttunnel", "/nonexistent", "--event-log"},
        clean_env({"JOURNAL_STREAM=" + stream}), out, err);
    ASSERT_GT(pid, 0);
    const auto deadline = Clock::now() + 15s;
    while (!connects(socket_) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connect()["type"], "error");
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto lines = lines_of(read_file(err));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("<6>zarnd ")) << lines.front();
    EXPECT_TRUE(lines.front().contains(" started: state directory ")) << lines.front();
    EXPECT_TRUE(in_order(lines, {"<4>connect failed: ", "<6>stopping on SIGTERM", "<6>stopped"})) << read_file(err);
}

// The service manager learns that we are ready only once the socket answers, and
// that we are stopping as soon as a stop begins.
TEST(ServiceNotification, ReadyOnceTheSocketListensAndStoppingOnSigterm) {
    TempDir dir;
    const fs::path notify = dir / "notify";
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notify.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const timeval limit{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto receive = [&] {
        char buffer[256];
        const ssize_t got = ::recv(listener, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string("<nothing>");
    };

    const fs::path socket = dir / "zarnd.sock";
    const pid_t pid =
        spawn_logged({zarnd_path(), "--state-dir", dir / "state", "--socket", socket, "--trusttunnel", "/nonexistent"},
                     clean_env({"NOTIFY_SOCKET=" + notify.string()}), dir / "out", dir / "err");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(receive(), "READY=1");
    // Ready means answering: the first request right after it is served.
    const Exchange reply = raw_exchange(socket, "{\"type\":\"status\"}\n");
    EXPECT_TRUE(reply.reply.contains("\"disconnected\"")) << reply.reply;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(receive(), "STOPPING=1");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(listener);
}

}  // namespace
}  // namespace zarn::e2e
