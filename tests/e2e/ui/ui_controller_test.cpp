// The GUI's controller against the real outside: a real zarnd (or a stand-in socket that
// answers what the daemon would not), TCP probes on 127.0.0.1, our HTTPS stand-in with a
// throwaway authority for the public IP, and our journalctl stand-in on PATH.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "harness.hpp"
#include "support/file_text.hpp"
#include "support/https_stand_in.hpp"
#include "support/link_builder.hpp"
#include "support/loopback_sockets.hpp"
#include "ui/gateways/app_launcher.hpp"
#include "ui/gateways/controller.hpp"
#include "ui/gateways/latency_probe.hpp"
#include "ui/gateways/public_ip.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using ui::Outcome;
using ui::ZarnController;

// Sets (or with nullopt, unsets) one variable of this process until the end of the
// scope: the tests of this binary may also run one after another in one process.
class ScopedEnv {
public:
    // The old value is copied before anything is changed, because setenv may invalidate the
    // pointer getenv gave. The name is kept only as a pointer, so it must outlive the object; the
    // callers here pass literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value);
    }
    // A variable that was not set before is unset again, since old_ is then nullopt. Nested scopes
    // on the same name unwind in reverse order, each giving back what the one around it had set.
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Fills in the two fields a latency probe's target is made from and leaves the others at their
// defaults.
ServerView server_at(std::string host, std::string address) {
    ServerView server;
    server.host = std::move(host);
    server.address = std::move(address);
    return server;
}

// Success becomes a fixed text rather than a read of error(), so an operation that should have
// failed shows up as a plain mismatch of strings.
template <typename T>
std::string error_of(const Outcome<T>& outcome) {
    return outcome ? "(no error)" : outcome.error();
}

// Every operation that asks the daemon, as its error text (or "(no error)").
const std::vector<std::pair<const char*, std::function<std::string(ZarnController&)>>> daemon_operations = {
    {"status", [](ZarnController& c) { return error_of(c.status()); }},
    {"servers", [](ZarnController& c) { return error_of(c.servers()); }},
    {"diagnostics", [](ZarnController& c) { return error_of(c.diagnostics()); }},
    {"connect", [](ZarnController& c) { return error_of(c.connect(ConnectMode::fastest, {})); }},
    {"disconnect", [](ZarnController& c) { return error_of(c.disconnect()); }},
    {"sync_servers", [](ZarnController& c) { return error_of(c.sync_servers()); }},
    {"import_access", [](ZarnController& c) { return error_of(c.import_access("tt://x")); }},
    {"select_server", [](ZarnController& c) { return error_of(c.select_server(0)); }},
    {"excluded", [](ZarnController& c) { return error_of(c.excluded()); }},
    {"request", [](ZarnController& c) { return error_of(c.request(request::Status{})); }},
};

TEST(UiController, AnAbsentDaemonGivesItsSocketPathAndNoCause) {
    TempDir dir;
    ZarnController controller(dir / "zarnd.sock");
    // Nothing was started in the fresh directory, so the socket file does not exist. The name is
    // streamed to tell which operation of the table broke.
    for (const auto& [name, operation] : daemon_operations)
        EXPECT_EQ(operation(controller), "zarnd is not reachable at " + (dir / "zarnd.sock").string()) << name;
}

// zarnctl's refusal comes back as its error line, without "Error: ": here it cannot reach
// the daemon, so it never gets as far as running anything.
TEST(UiAppLauncher, ZarnctlBesideTheProgramAndItsRefusalAsItsErrorLine) {
    TempDir dir;
    // The link is resolved to the running test binary itself, so the expected zarnctl is the one
    // in that binary's directory, whatever the working directory or PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(fs::path(ui::zarnctl_program()), self.parent_path() / "zarnctl");
    const fs::path socket = dir / "zarnd.sock";
    // The outcome arrives through a callback, so the promise carries it back to the test, and the
    // wait below is bounded rather than hanging on a callback that does not come.
    std::promise<Outcome<std::string>> reported;
    ui::launch_outside_vpn({"sleep", "1"}, socket,
                           [&](Outcome<std::string> outcome) { reported.set_value(std::move(outcome)); });
    auto outcome = reported.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Outcome<std::string> got = outcome.get();
    ASSERT_FALSE(got);
    // The same command is run directly to get the expected text, so the test compares the launcher
    // with zarnctl itself and not with a copy of its wording.
    const RunResult direct =
        run({ui::zarnctl_program(), "--socket", socket.string(), "exclude", "--", "sleep", "1"}, clean_env());
    ASSERT_EQ(direct.status, 1);
    // Only the first line of standard error counts. The prefix is put back on the launcher's text,
    // which shows that exactly "Error: " was taken off and nothing else.
    EXPECT_EQ("Error: " + got.error(), direct.err.substr(0, direct.err.find('\n'))) << direct.err;
}

TEST(UiController, TalksToTheRealDaemon) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    ZarnController controller(daemon.socket());

    const Outcome<ConnectionStatus> status = controller.status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, "disconnected");
    EXPECT_EQ(status->message, "Protection stopped");
    // The daemon set this time while starting, so it must lie between the moment it was spawned
    // and the moment it was seen ready.
    EXPECT_GE(status->updated_at, daemon.spawned_at());
    EXPECT_LE(status->updated_at, daemon.ready_at());

    // The daemon's "error" replies come back as exactly their message.
    EXPECT_EQ(error_of(controller.connect(ConnectMode::stable, {})), "no servers imported");
    // Index 0 is out of range only while no server is imported; the same call succeeds after the
    // import below.
    EXPECT_EQ(error_of(controller.select_server(0)), "server index out of range");

    // A loopback address: nothing here ever probes anything else.
    const std::string link = zarn::testing::tt_link(
        zarn::testing::KeyedPayload{{1, "vpn1.example"}, {2, "127.0.0.1:9"}, {5, "alice"}, {6, "s3cret"}});
    // The import has to come before the selection, and both before the list and the diagnostics,
    // which are checked for the one server and the active index these two calls leave.
    EXPECT_EQ(controller.import_access(link), "imported vpn1.example");
    EXPECT_EQ(controller.select_server(0), "selected vpn1.example");
    const Outcome<ui::ServerList> list = controller.servers();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->active_index, 0u);
    ASSERT_EQ(list->servers.size(), 1u);
    EXPECT_EQ(list->servers[0].address, "127.0.0.1:9");
    EXPECT_TRUE(list->servers[0].has_credentials);

    const Outcome<Diagnostics> diagnostics = controller.diagnostics();
    ASSERT_TRUE(diagnostics) << diagnostics.error();
    EXPECT_EQ(diagnostics->socket_path, daemon.socket().string());
    EXPECT_EQ(diagnostics->state_dir, (dir / "state").string());
    EXPECT_EQ(diagnostics->server_count, 1u);
    EXPECT_EQ(diagnostics->active_server, "vpn1.example");

    // Answered by the status it leaves behind.
    EXPECT_EQ(controller.disconnect(), "Protection stopped");
}

// One controller is shared by all the threads without a lock around it, so requests to the daemon
// and latency probes overlap on the same object.
TEST(UiController, ServesSeveralThreadsAtOnce) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    ZarnController controller(daemon.socket());
    // Never accepted from: its queue of 16 holds every probe's connection.
    const zarn::testing::LoopbackListener listener = zarn::testing::listen_on_loopback();
    // Worker threads only count failures, and the test thread judges the sum after the joins.
    std::atomic<int> failures = 0;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane)
        lanes.emplace_back([&, lane] {
            for (int i = 0; i < 6; ++i) {
                // Lanes 0 and 2 ask the daemon twice per round, lanes 1 and 3 probe the listener
                // once. The address is the listener's own, so the empty host plays no part.
                const bool done = lane % 2 == 0
                                      ? controller.status().has_value() && controller.servers().has_value()
                                      : controller.measure_latency(server_at("", listener.target())).has_value();
                if (!done) ++failures;
            }
        });
    for (std::thread& lane : lanes) lane.join();
    EXPECT_EQ(failures, 0);
    // Two probing lanes of six rounds make 2 * 6 = 12 connections. They are counted after the
    // joins, when no probe can still be under way.
    EXPECT_EQ(listener.take_connections(), 12);
}

TEST(UiController, TakesOnlyTheRepliesEachOperationExpects) {
    TempDir dir;
    // This line already ends in a newline, which is why the expected errors below cut its last
    // character; ok_reply has none, so the cases add it when they send it.
    const std::string status_reply = status_line(7);
    const std::string ok_reply = R"({"type":"ok","message":"done"})";
    struct Case {
        const char* what;
        std::string reply;
        std::function<std::string(ZarnController&)> operation;  // the outcome as text
        std::string outcome;
    };
    // The prefix keeps a success and a failure apart even when both carry the same words, which a
    // bare message would not.
    const auto message = [](const Outcome<std::string>& outcome) {
        return outcome ? *outcome : "error: " + outcome.error();
    };
    // Connect and disconnect take either an ok or a status and return its message, while sync and
    // import take no status. A known but unfitting reply is quoted whole after "unexpected
    // response", without its newline; an unknown type fails earlier, in decoding, and so has a
    // different text.
    const std::vector<Case> cases = {
        {"connect answered by a status", status_reply,
         [&](ZarnController& c) { return message(c.connect(ConnectMode::secure, {})); }, "Protection stopped"},
        {"disconnect answered by ok", ok_reply + "\n", [&](ZarnController& c) { return message(c.disconnect()); },
         "done"},
        {"an error reply",
         R"({"type":"error","message":"already connected"})"
         "\n",
         [&](ZarnController& c) { return message(c.connect(ConnectMode::fastest, {})); }, "error: already connected"},
        {"sync answered by a status", status_reply, [&](ZarnController& c) { return message(c.sync_servers()); },
         "error: unexpected response: " + status_reply.substr(0, status_reply.size() - 1)},
        {"status answered by ok", ok_reply + "\n", [](ZarnController& c) { return error_of(c.status()); },
         "unexpected response: " + ok_reply},
        {"import answered by a status", status_reply,
         [&](ZarnController& c) { return message(c.import_access("tt://x")); },
         "error: unexpected response: " + status_reply.substr(0, status_reply.size() - 1)},
        {"servers answered by ok", ok_reply + "\n", [](ZarnController& c) { return error_of(c.servers()); },
         "unexpected response: " + ok_reply},
        {"a reply of another kind",
         R"({"type":"pong"})"
         "\n",
         [&](ZarnController& c) { return message(c.disconnect()); },
         "error: unknown variant `pong`, expected one of `ok`, `servers`, `status`, `diagnostics`, `excluded`, "
         "`error`"},
        {"excluded answered by ok", ok_reply + "\n", [](ZarnController& c) { return error_of(c.excluded()); },
         "unexpected response: " + ok_reply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own server on the same path, and controller and server both end with
        // the iteration, before the next one binds there.
        StandInServer server(dir / "stand-in.sock", c.reply);
        ZarnController controller(server.path());
        EXPECT_EQ(c.operation(controller), c.outcome);
        // One request per operation: an unfitting or failed reply must not make the controller ask
        // again.
        EXPECT_EQ(server.finish().size(), 1u);
    }
}

TEST(UiController, SendsRequestsAsGiven) {
    TempDir dir;
    StandInServer server(dir / "stand-in.sock", std::string(R"({"type":"ok","message":"m"})"
                                                            "\n"));
    ZarnController controller(server.path());
    const std::string link = "  tt://Link-With-Blanks\t";  // trimming is the daemon's business
    // The link is compared below with its leading blanks and trailing tab intact, so trimming
    // anywhere in the controller would fail the test.
    EXPECT_EQ(controller.import_access(link), "m");
    EXPECT_EQ(controller.select_server(3), "m");
    EXPECT_EQ(controller.connect(ConnectMode::manual, {.anti_dpi = true, .smart_routing = false, .protocol = "quic"}),
              "m");
    const std::vector<std::string> received = server.finish();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(received[0]), (nlohmann::json{{"type", "import"}, {"link", link}}));
    EXPECT_EQ(nlohmann::json::parse(received[1]), (nlohmann::json{{"type", "select_server"}, {"index", 3}}));
    // The call names three options only; the two it leaves out must still be sent, as false, and
    // not dropped from the object.
    EXPECT_EQ(nlohmann::json::parse(received[2]), (nlohmann::json{{"type", "connect"},
                                                                  {"mode", "manual"},
                                                                  {"options",
                                                                   {{"anti_dpi", true},
                                                                    {"smart_routing", false},
                                                                    {"protocol", "quic"},
                                                                    {"kill_switch", false},
                                                                    {"reconnect", false}}}}));
}

TEST(UiLatency, TheTargetIsTheTrimmedAddressElseTheHostOnPort443) {
    struct Case {
        std::string address;
        std::string host;
        std::string target;
    };
    // A blank address falls through to the host: "  " trims to nothing, so " vpn.example " is
    // trimmed and gets 443. A bare "::1" is given brackets, since its own colons would otherwise
    // run into the port, while "[::1]:8443" already has both and stays as it is.
    const Case cases[] = {
        {" 10.0.0.1:8443\t", "vpn.example", "10.0.0.1:8443"},
        {"  ", " vpn.example ", "vpn.example:443"},
        {"\xE3\x80\x80", "vpn.example", "vpn.example:443"},  // U+3000 is white space too
        {"", "127.0.0.1", "127.0.0.1:443"},
        {"10.0.0.1", "vpn.example", "10.0.0.1:443"},  // no port: the daemon's own probe uses 443 too
        {"::1", "", "[::1]:443"},
        {"[::1]:8443", "", "[::1]:8443"},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::latency_target(server_at(c.host, c.address)), c.target) << c.address;
}

TEST(UiLatency, MeasuresAConnectToTheServer) {
    // The daemon's socket path leads nowhere on purpose: a latency probe must work without the
    // daemon.
    ZarnController controller{std::filesystem::path("/nonexistent")};
    const zarn::testing::LoopbackListener listener = zarn::testing::listen_on_loopback();
    // The blanks around the address must be trimmed before it is parsed, and as it is not blank,
    // the host name is never looked up.
    const Outcome<std::chrono::nanoseconds> took =
        controller.measure_latency(server_at("vpn.example", " " + listener.target() + " "));
    ASSERT_TRUE(took) << took.error();
    EXPECT_GT(took->count(), 0);
    EXPECT_LT(*took, ui::latency_probe_limit);
    // One measurement opens one connection, with no warm-up and no second try.
    EXPECT_EQ(listener.take_connections(), 1);
}

TEST(UiLatency, FailuresNameTheirCause) {
    ZarnController controller{std::filesystem::path("/nonexistent")};
    // An address on this machine where a connect is refused at once, so the case fails by an
    // answer and not by running into the limit.
    const std::string refusing = zarn::testing::refusing_target();
    struct Case {
        const char* what;
        ServerView server;
        std::string error;
    };
    // No case names a host that the resolver would ask a name server about.
    const Case cases[] = {
        {"nothing listens", server_at("vpn.example", refusing), "unreachable: Connection refused"},
        // A blank address is not probed: the host on 443 is, where nothing listens here.
        {"blank address", server_at(" 127.0.0.1 ", "  "), "unreachable: Connection refused"},
        {"no host", server_at("", ":443"), "resolve failed: invalid endpoint \":443\""},
        {"bad port", server_at("", "127.0.0.1:70000"), "resolve failed: invalid endpoint \"127.0.0.1:70000\""},
    };
    // The last two cases fail while the endpoint is parsed, before any connect: ":443" has no host
    // in front of the port, and 70000 is above 65535, the highest port. Their error quotes the
    // endpoint as it was given.
    for (const Case& c : cases) EXPECT_EQ(error_of(controller.measure_latency(c.server)), c.error) << c.what;
}

TEST(UiLatency, GivesUpOnASilentServerAtTheLimit) {
    ZarnController controller{std::filesystem::path("/nonexistent")};
    const zarn::testing::SilentListener silent = zarn::testing::silent_listener();
    // A steady clock, since a change of the system time during the wait would distort the two
    // bounds below.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(controller.measure_latency(server_at("", silent.target()))),
              "unreachable: Connection timed out");
    const auto took = std::chrono::steady_clock::now() - started;
    // The kernel's own timeout would give the same error text, so only the time taken shows that
    // the probe's limit ended the wait. The lower bound rules out giving up early.
    EXPECT_GE(took, ui::latency_probe_limit);
    EXPECT_LT(took, 10s);  // a hang guard: without the limit the kernel retries for minutes
}

// Gives each test a throwaway authority and an HTTPS host with a certificate from it. The
// directory is declared first and so destroyed last, after the host and the authority that were
// given its path; the environment goes back to what it was with the fixture.
class UiPublicIp : public ::testing::Test {
protected:
    void SetUp() override {
        // The authority must exist before the host, whose certificate it issues. That certificate
        // names the IP address because the tests reach the host by address, and a client checks
        // the two against each other.
        ca_.emplace(dir_.path(), "trusted");
        host_.emplace(dir_.path(), "echo", ca_->issue("echo", "IP:127.0.0.1"));
    }

    // Sets the answer for "/", the path the tests ask for. It can be called again within a test to
    // change the answer while the host keeps running.
    void serve(const nlohmann::json& route) { host_->set_routes({{"/", route}}); }

    TempDir dir_;
    std::optional<ThrowawayCa> ca_;
    std::optional<HttpsStandIn> host_;
    // Never the build's real echo service, whatever a test does.
    ScopedEnv url_{"ZARN_PUBLIC_IP_URL", "https://127.0.0.1:9/"};
    // A certificate directory inherited from the caller could bring in authorities of its own, so
    // it is cleared and the tests steer trust through SSL_CERT_FILE.
    ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
    ZarnController controller_{std::filesystem::path("/nonexistent")};
};

TEST_F(UiPublicIp, ReturnsTheTrimmedBodyFromATrustedHost) {
    // Covers the fixture's URL for this test only; at the end of the scope the unreachable default
    // is back.
    const ScopedEnv url("ZARN_PUBLIC_IP_URL", host_->url("/"));
    const ScopedEnv trust("SSL_CERT_FILE", ca_->certificate().string());
    serve({{"body", " \t203.0.113.9\r\n"}});
    EXPECT_EQ(controller_.public_ip(), "203.0.113.9");
    // Exactly one request, a GET without a body, so nothing is sent along to the service.
    EXPECT_EQ(host_->requests(), std::vector<std::string>{"GET / body=no"});
}

TEST_F(UiPublicIp, FailsWithTheClientsErrorText) {
    const ScopedEnv url("ZARN_PUBLIC_IP_URL", host_->url("/"));
    {
        // The system's authorities do not know ours: verification is on.
        const ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
        // The answer would be a good one, so the certificate alone can make this call fail.
        serve({{"body", "203.0.113.9"}});
        EXPECT_NE(error_of(controller_.public_ip()).find("certificate"), std::string::npos);
        // The host saw no request: the client gave up in the TLS handshake, before it sent
        // anything over the connection.
        EXPECT_EQ(host_->requests(), std::vector<std::string>{});
    }
    const ScopedEnv trust("SSL_CERT_FILE", ca_->certificate().string());
    // The body holds a usable address, so the status alone has to turn the answer into an error.
    serve({{"status", 500}, {"body", "203.0.113.9"}});
    EXPECT_EQ(error_of(controller_.public_ip()), "The requested URL returned error: 500");
    // One byte over the limit: with the 65536 that the error names, the body is 65537 characters
    // long. The address itself is not checked here, only the size.
    serve({{"body", std::string(ui::public_ip_max_body + 1, '1')}});
    EXPECT_EQ(error_of(controller_.public_ip()), "public IP answer is larger than 65536 bytes");
}

TEST_F(UiPublicIp, NeverSpeaksPlainHttp) {
    const zarn::testing::LoopbackListener listener = zarn::testing::listen_on_loopback();
    const ScopedEnv url("ZARN_PUBLIC_IP_URL", "http://" + listener.target() + "/");
    EXPECT_NE(error_of(controller_.public_ip()), "(no error)");
    // An error alone could also come from a plain HTTP attempt that failed. That no connection was
    // made shows the scheme was turned down before the client dialled.
    EXPECT_EQ(listener.take_connections(), 0);

    // Nor when a trusted host redirects there.
    const ScopedEnv trusted_url("ZARN_PUBLIC_IP_URL", host_->url("/"));
    const ScopedEnv trust("SSL_CERT_FILE", ca_->certificate().string());
    // The first hop is a trusted HTTPS host, so the call gets as far as the redirect, and it is
    // following it to http that must fail.
    serve({{"status", 302}, {"location", "http://" + listener.target() + "/"}});
    EXPECT_NE(error_of(controller_.public_ip()), "(no error)");
    EXPECT_EQ(listener.take_connections(), 0);
}

class UiJournal : public ::testing::Test {
protected:
    // Our stand-in first on PATH; the shell and cat it needs after it.
    const std::string stand_in_dir = std::filesystem::path(ZARN_E2E_JOURNALCTL).parent_path().string();
    ScopedEnv path_{"PATH", stand_in_dir + ":/usr/bin:/bin"};
    ScopedEnv journal_{"ZARN_STAND_IN_JOURNAL", std::nullopt};
    ScopedEnv fail_{"ZARN_STAND_IN_JOURNAL_FAIL", std::nullopt};
    ScopedEnv args_{"ZARN_STAND_IN_JOURNAL_ARGS", std::nullopt};
    TempDir dir_;
    ZarnController controller_{std::filesystem::path("/nonexistent")};

    void TearDown() override {
        errno = 0;
        // With no child at all waitpid gives -1 and ECHILD. A child still running would give 0 and
        // a finished but unreaped one its PID, so both kinds of leftover fail here. This holds
        // only while the tests themselves keep no child of their own.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
        EXPECT_EQ(errno, ECHILD);
    }
};

TEST_F(UiJournal, SplitsAndRedactsTheToolsLines) {
    struct Case {
        std::string output;
        std::vector<std::string> lines;
    };
    // In the first case the carriage return goes with its line end, the empty line stays, the
    // double blank becomes one, and the last line counts although no newline ends it. The link's
    // rest, the 20-character key and the part after "user_" are each redacted. A byte that is not
    // valid UTF-8 comes back as the replacement character U+FFFD.
    const std::vector<Case> cases = {
        {"started tt://secret now\r\n\nkey ABCDEFGHIJ0123456789 for user_7\nlast  line",
         {"started tt://<redacted> now", "", "key <redacted> for user_<redacted>", "last line"}},
        {"one\ntwo\n", {"one", "two"}},
        {"\n", {""}},
        {"", {}},
        {"caf\xFF\n", {"caf\xEF\xBF\xBD"}},
    };
    const std::filesystem::path journal = dir_ / "journal.txt";
    const ScopedEnv use("ZARN_STAND_IN_JOURNAL", journal.string());
    const ScopedEnv record("ZARN_STAND_IN_JOURNAL_ARGS", (dir_ / "args.txt").string());
    for (const Case& c : cases) {
        zarn::testing::write_file(journal, c.output);
        EXPECT_EQ(controller_.daemon_logs(), c.lines) << c.output;
    }
    // The tool has run once for each case by now, yet one argument list is expected, so the file
    // stands for the latest run and not for a growing log.
    EXPECT_EQ(zarn::testing::read_file(dir_ / "args.txt"), "-u\nzarnd.service\n--no-pager\n-n\n120\n");

    // More than a pipe holds, read while the tool still writes.
    std::string big;
    // An entry is up to 54 bytes, so 5000 of them come to about 269,000, well above the 65,536 a
    // Linux pipe holds by default. A controller that waited for the tool to exit before reading
    // would leave both stuck.
    for (int i = 0; i < 5000; ++i)
        big += "entry " + std::to_string(i) + " of the journal, padded to be a longer line\n";
    zarn::testing::write_file(journal, big);
    const auto lines = controller_.daemon_logs();
    ASSERT_TRUE(lines) << lines.error();
    // All 5000 lines come back although 120 were asked for: the limit is left to the tool, and the
    // controller does not cut the output itself.
    ASSERT_EQ(lines->size(), 5000u);
    EXPECT_EQ(lines->back(), "entry 4999 of the journal, padded to be a longer line");
}

TEST_F(UiJournal, AFailingToolGivesItsErrorOutputTrimmed) {
    {
        // The newline and the blanks around the message must go, while the words between them stay
        // as the tool wrote them.
        const ScopedEnv fail("ZARN_STAND_IN_JOURNAL_FAIL", "\n  No journal files were found.\n");
        EXPECT_EQ(error_of(controller_.daemon_logs()), "No journal files were found.");
    }
    const ScopedEnv silent_fail("ZARN_STAND_IN_JOURNAL_FAIL", "");
    EXPECT_EQ(error_of(controller_.daemon_logs()), "");
}

TEST_F(UiJournal, AMissingToolIsReported) {
    // This directory is empty, so the search for journalctl finds nothing. TearDown then also
    // checks that a start that failed leaves no child behind.
    const ScopedEnv path("PATH", dir_.path().string());
    EXPECT_EQ(error_of(controller_.daemon_logs()), "journalctl failed: No such file or directory");
}

}  // namespace
}  // namespace zarn::e2e
