// zarnd's event log, as the service's journal receives it: off unless asked for, one
// line per event in order, the tunnel client's own words redacted, its last error line
// carried into the status, and never a secret; and the readiness the service manager
// waits for.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connection_fixture.hpp"
#include "harness.hpp"
#include "support/link_builder.hpp"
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
// ones, is drained to the end: it is never blocked, and the line is cut, not split. Past
// a burst, its lines reach the log at a bounded rate, and those left out are counted.
TEST_F(EventLogTest, AFloodOfOutputIsDrainedAndAnOverlongLineIsCut) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target(), password)}));
    // An environment string holds at most 128 KiB; twice a pipe's 64 KiB is enough.
    std::string flood = std::string(100 * 1024, 'a') + "\n";
    for (int i = 0; i < 2000; ++i) flood += "line " + std::to_string(i) + "\n";
    start(
        {"ZARN_STAND_IN_STDOUT=" + flood, "ZARN_STAND_IN_STDERR=fatal: the last words\n", "ZARN_STAND_IN_EXIT_CODE=3"},
        stand_in_client, {"--event-log"});
    ASSERT_EQ(connect()["state"], "connecting");
    // Past the rate, the last error line still reaches the status.
    EXPECT_EQ(status_after("connecting")["message"], "TrustTunnel exited: exit status: 3; fatal: the last words");
    ASSERT_EQ(daemon_.stop(SIGTERM), 0);
    const auto lines = lines_of(daemon_.stderr_text());
    // The log's own cut, after the client's: the whole line is 4 KiB.
    EXPECT_TRUE(in_order(lines, {"TrustTunnel: " + std::string(4077, 'a') + " [cut]", "TrustTunnel: line 0",
                                 "TrustTunnel: line 198", "left out "}));
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("TrustTunnel: a"); }), 1);
    std::size_t shown = 0, left_out = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("TrustTunnel: ")) ++shown;
        if (line.starts_with("left out ")) {
            left_out += std::stoul(line.substr(9));
            EXPECT_TRUE(line.ends_with(" lines of TrustTunnel's output (more than 50 a second)")) << line;
        }
    }
    EXPECT_LT(shown, 400u);
    EXPECT_EQ(shown + left_out, 2002u);
}

// The password and the other secrets in every form a client may print them: split by
// what printing removes, escaped, inside "key=value" and quotes, across the 4 KiB cut.
// Neither the log nor the status may hold any part of them.
TEST_F(EventLogTest, NoFormOfASecretReachesTheLogOrTheStatus) {
    const std::string secret = "S3cr\"et\\Pw 42";
    const std::string split_by_colour = "S3cr\"e\x1b[0mt\\Pw 42";
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
    const std::vector<std::string> client_lines{
        "auth: " + secret,
        split_by_colour,
        "S3cr\"\x01"
        "et\x7f\\P\bw\t42",
        "S3cr\"et\xc2\x85\\Pw\xe2\x80\xae 42",
        "debug: password=\"S3cr\\\"et\\\\Pw 42\"",
        "{\"password\":\"S3cr\\\"et\\\\Pw 42\",\"token\":\"AbCdEf0123456789XyZw\"}",
        "GET /login?p=S3cr%22et%5CPw%2042",
        "link=tt://?AbCdEfGh 'TT://?XyZ' id=user_8f3a91 token=AbCdEf0123456789XyZw",
        "Authorization: Bearer " + jwt,
        std::string(4090, 'a') + secret,
    };
    std::string out;
    for (const std::string& line : client_lines) out += line + "\n";
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target(), secret)}));
    start({"ZARN_STAND_IN_EXIT_CODE=0", "ZARN_STAND_IN_EXIT_AFTER_MS=300", "ZARN_STAND_IN_STDOUT=" + out,
           "ZARN_STAND_IN_STDERR=ERROR auth failed: " + split_by_colour + " link=tt://?Q1 " + jwt + "\n"},
          stand_in_client, {"--event-log"});
    ASSERT_EQ(connect()["state"], "connecting");
    const std::string message = status_after("connecting")["message"];
    ASSERT_EQ(daemon_.stop(SIGTERM), 0);
    const std::string log = daemon_.stderr_text();

    EXPECT_EQ(message,
              "TrustTunnel exited: exit status: 0; ERROR auth failed: <redacted> link=tt://<redacted> "
              "<redacted>");
    EXPECT_TRUE(log.contains("TrustTunnel: debug: password=\"<redacted>\"")) << log;
    EXPECT_TRUE(
        log.contains("TrustTunnel: link=tt://<redacted> 'TT://<redacted>' id=user_<redacted> "
                     "token=<redacted>"))
        << log;
    // Cut twice: at the client's 4 KiB, then at the log's, which holds the prefix too.
    EXPECT_TRUE(log.contains("TrustTunnel: " + std::string(4077, 'a') + " [cut]\n")) << log;
    for (const std::string& text : {log, message})
        for (const std::string_view part : {"S3cr", "Pw 42", "et\\", "AbCdEf", "XyZ", "8f3a91", "eyJ", "?Q1", "\x1b",
                                            "\x01", "\xc2\x85", "\xe2\x80\xae"})
            EXPECT_FALSE(text.contains(part)) << "\"" << part << "\" in:\n" << text;
}

// Standard error a pipe that nobody reads, and a client that prints more than the pipe
// holds: the daemon still answers at once.
TEST_F(EventLogTest, AStalledLogDelaysNoRequest) {
    const fs::path fifo = dir_ / "stderr.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open and never read: the daemon's writes find a reader, and a full pipe.
    const int unread = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(unread, 0);
    std::string flood;
    for (int i = 0; i < 30; ++i) flood += std::to_string(i) + " " + std::string(4000, 'x') + "\n";
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("edge", "edge.example", reachable.target(), password)}));
    fs::create_directories(record_);
    const pid_t pid = spawn_logged(
        {zarnd_path(), "--state-dir", state_, "--socket", socket_, "--trusttunnel", stand_in_client, "--event-log"},
        clean_env({"ZARN_STAND_IN_RECORD_DIR=" + record_.string(), "ZARN_STAND_IN_STDOUT=" + flood,
                   "ZARN_STAND_IN_STDERR=" + flood}),
        dir_ / "zarnd.stdout", fifo);
    ASSERT_GT(pid, 0);
    // However the test ends, no daemon is left writing to a pipe nobody reads.
    std::unique_ptr<const pid_t, void (*)(const pid_t*)> reaper(&pid, [](const pid_t* p) {
        if (::kill(*p, SIGKILL) == 0) ::waitpid(*p, nullptr, 0);
    });
    const auto started = Clock::now() + 15s;
    while (!connects(socket_) && Clock::now() < started) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(connect()["state"], "connecting");
    starts_when(1);
    std::this_thread::sleep_for(500ms);  // the client's output fills the pipe meanwhile

    for (const char* request : {"status", "servers", "disconnect"}) {
        const auto asked = Clock::now();
        const json reply = exchange({{"type", request}});
        EXPECT_LT(Clock::now() - asked, 1s) << request;
        EXPECT_NE(reply.value("type", ""), "error") << reply.dump();
    }
    EXPECT_EQ(status()["state"], "disconnected");

    // The reader comes back: what was queued arrives, and the stop after it.
    ::kill(pid, SIGTERM);
    std::string log;
    char buffer[65536];
    const auto deadline = Clock::now() + 15s;
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        const ssize_t got = ::read(unread, buffer, sizeof buffer);
        if (got > 0) log.append(buffer, static_cast<std::size_t>(got));
        else if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
        else std::this_thread::sleep_for(10ms);
    }
    for (ssize_t got; (got = ::read(unread, buffer, sizeof buffer)) > 0;)
        log.append(buffer, static_cast<std::size_t>(got));
    ::close(unread);
    // Why a daemon did not end well (a sanitizer's report, say) follows its last line.
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n"
        << log.substr(std::min(log.size(), log.find("\nstopped")));
    EXPECT_TRUE(in_order(lines_of(log), {"TrustTunnel: 0 xxx", "disconnect: TrustTunnel ", "stopped"}))
        << log.substr(0, 300);
}

// A server imported with a name long enough to make the journal split its line: the name
// is cut at import, and no line of the log comes near the journal's limit.
TEST_F(EventLogTest, AnOverlongNameIsCutAndForgesNoLine) {
    const auto reachable = testing::listen_on_loopback();
    const std::string host = std::string(49119, 'A') + "<0>zarnd: FORGED";
    start({}, stand_in_client, {"--event-log"});
    const json imported = exchange({{"type", "import"},
                                    {"link", testing::tt_link(testing::KeyedPayload{
                                                 {1, host}, {4, reachable.target()}, {5, "alice"}, {6, password}})}});
    ASSERT_EQ(imported["type"], "ok") << imported.dump().substr(0, 200);
    const json listed = exchange({{"type", "servers"}});
    EXPECT_EQ(listed["servers"][0]["name"], std::string(256, 'A'));
    EXPECT_EQ(connect()["state"], "connecting");
    status_after("connecting");
    ASSERT_EQ(daemon_.stop(SIGTERM), 0);
    const auto lines = lines_of(daemon_.stderr_text());
    EXPECT_TRUE(in_order(lines, {"connect: mode fastest, server \"" + std::string(256, 'A') + "\" at "}));
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 4096u);
        EXPECT_FALSE(line.contains("FORGED")) << line.substr(0, 100);
    }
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
