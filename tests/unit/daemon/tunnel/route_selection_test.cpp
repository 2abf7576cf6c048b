/*
 * Checks how a server is picked for a connection: connect_candidates turns the stored list and the
 * mode into indices in order of trial, and select_server loads the list, probes the candidates in
 * that order and returns the first that answers. The order is tested on plain ServersFile values,
 * the probing against loopback sockets that listen, refuse or stay silent. Tests with the fixture
 * must write the file before they call select or select_server, which read it from disk.
 * has_pending on a listener then shows whether a probe reached it.
 */
#include "daemon/tunnel/route_selection.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/build_settings.hpp"
#include "core/runtime_options.hpp"
#include "support/loopback_sockets.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_dir.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default credentials make a record eligible; a case that needs them missing passes blanks or
// uses without_password. The host gets a suffix, so a record named after the trusted domain still
// has a different host, and its name alone has to earn the trust.
Server server(std::string name, std::string address, std::string username = "user", std::string password = "pass") {
    Server record;
    record.name = name;
    record.host = name + ".example";
    record.address = std::move(address);
    record.username = std::move(username);
    record.password = std::move(password);
    return record;
}

// Replaces the host that server built and keeps an unrelated address, so that trust comes from the
// host.
Server trusted_by_host(std::string name) {
    Server record = server(std::move(name), "10.9.9.9");
    record.host = std::string(build_settings::trusted_endpoint_domain);
    return record;
}

// The port is there on purpose: comparing the whole address field with the trusted address would
// miss this record.
Server trusted_by_address(std::string name) {
    return server(std::move(name), std::string(build_settings::trusted_endpoint_address) + ":8443");
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper_case(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return upper;
}

Server without_password(Server record) {
    record.password.clear();
    return record;
}

// "[2, 0, 2]", or the error's message.
std::string outcome(const Result<std::vector<std::size_t>>& candidates) {
    // Errors and lists both become text, so one expected column serves for both. An empty list is
    // "[]" and not an error: connect_candidates succeeds even when nobody is eligible.
    if (!candidates) return candidates.error().message;
    return fmt::format("[{}]", fmt::join(*candidates, ", "));
}

TEST(RouteSelection, CandidatesFollowTheModeCredentialsTrustAndActiveServer) {
    using enum ConnectMode;
    // An empty list is refused alike in all modes, before the active server is looked at. fastest
    // and stable must give the same order, so they share their cases.
    const std::vector<ConnectMode> all_modes{fastest, stable, secure, manual};
    const std::vector<ConnectMode> by_speed{fastest, stable};

    // Untrusted, all with credentials but index 1 (password of spaces) and 3 (username of
    // a no-break space).
    const std::vector<Server> untrusted{server("a", "10.0.0.1"), server("b", "10.0.0.2", "user", " \t "),
                                        server("c", "10.0.0.3:8443"), server("d", "10.0.0.4", "\xc2\xa0", "pass")};
    // Trusted at 1 and 3; 4 is trusted but has no password.
    const std::vector<Server> mixed{server("u0", "10.0.0.1"), trusted_by_host("t1"), server("u2", "10.0.0.2"),
                                    trusted_by_address("t3"), without_password(trusted_by_host("t4"))};

    struct Case {
        const char* name;
        std::vector<ConnectMode> modes;
        ServersFile file;
        std::string expected;
    };
    // The active server is put in front without being taken from its own place: in untrusted, 0
    // and 2 have credentials, so active 2 gives [2, 0, 2]. In mixed, secure keeps 1 and 3, and
    // active 3 gives [3, 1, 3]. secure falls back to the whole list only if no server is trusted;
    // a trusted one without credentials still prevents that, and the result is [].
    const Case cases[] = {
        {"empty list", all_modes, {.active = 0, .servers = {}}, "no servers imported"},
        {"empty list, nothing active", all_modes, {.active = std::nullopt, .servers = {}}, "no servers imported"},

        {"manual: nothing active", {manual}, {.active = std::nullopt, .servers = untrusted}, "no server selected"},
        {"manual: active past the end",
         {manual},
         {.active = 4, .servers = untrusted},
         "selected server is not available"},
        {"manual: password of spaces",
         {manual},
         {.active = 1, .servers = untrusted},
         "selected server has no credentials"},
        {"manual: username of a no-break space",
         {manual},
         {.active = 3, .servers = untrusted},
         "selected server has no credentials"},
        {"manual: the active one alone", {manual}, {.active = 2, .servers = untrusted}, "[2]"},
        {"manual: untrusted among trusted", {manual}, {.active = 2, .servers = mixed}, "[2]"},

        {"by speed: stored order, those without credentials skipped",
         by_speed,
         {.active = std::nullopt, .servers = untrusted},
         "[0, 2]"},
        {"by speed: active in front and kept in place", by_speed, {.active = 2, .servers = untrusted}, "[2, 0, 2]"},
        {"by speed: active first in the list comes twice", by_speed, {.active = 0, .servers = untrusted}, "[0, 0, 2]"},
        {"by speed: active without credentials is not put in front",
         by_speed,
         {.active = 1, .servers = untrusted},
         "[0, 2]"},
        {"by speed: active past the end is ignored", by_speed, {.active = 4, .servers = untrusted}, "[0, 2]"},
        {"by speed: trust plays no part", by_speed, {.active = 2, .servers = mixed}, "[2, 0, 1, 2, 3]"},
        {"by speed: nobody has credentials",
         by_speed,
         {.active = 0, .servers = {without_password(server("a", "1")), server("b", "2", " ", "pass")}},
         "[]"},

        {"secure: only trusted ones", {secure}, {.active = std::nullopt, .servers = mixed}, "[1, 3]"},
        {"secure: trusted active in front", {secure}, {.active = 3, .servers = mixed}, "[3, 1, 3]"},
        {"secure: untrusted active left out", {secure}, {.active = 2, .servers = mixed}, "[1, 3]"},
        {"secure: trusted active without credentials left out", {secure}, {.active = 4, .servers = mixed}, "[1, 3]"},
        {"secure: none trusted, so all, and the untrusted active not in front",
         {secure},
         {.active = 2, .servers = untrusted},
         "[0, 2]"},
        {"secure: the only trusted one has no credentials",
         {secure},
         {.active = 0, .servers = {server("a", "1"), without_password(trusted_by_address("t"))}},
         "[]"},
        {"secure: trusted by name, in any case",
         {secure},
         {.active = 1,
          .servers = {server("a", "1"), server(upper_case(build_settings::trusted_endpoint_domain), "10.1.1.1"),
                      server("c", "2")}},
         "[1, 1]"},
    };
    for (const Case& c : cases) {
        for (const ConnectMode mode : c.modes) {
            EXPECT_EQ(outcome(connect_candidates(c.file, mode)), c.expected)
                << c.name << " (" << to_string(mode) << ")";
        }
    }
}

class RouteSelectionStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own pool and lock along with its own directory, so no state passes
        // from one test to the next.
        store_ = ServerStore{root_ / "state", std::make_shared<asio::thread_pool>(2), std::make_shared<AsyncMutex>()};
        // An ofstream creates no directories; without this one, write_file would write nothing and
        // report nothing.
        fs::create_directories(store_.state_dir);
    }

    void write_file(const std::string& text) {
        // Takes raw text so that a test can also store a broken file. The temporary stream closes
        // at the end of the statement, so the text is in the file before anything loads it.
        std::ofstream(servers_path(store_.state_dir), std::ios::binary) << text;
    }
    void store(ServersFile file) { write_file(encode_servers_file(file)); }

    Result<Server> select(ConnectMode mode) { return testing::run_to_end(select_server(store_, mode)); }

    // Declared before store_ and therefore destroyed after it, so the directory outlasts the store
    // that works in it.
    testing::TempDir root_;
    ServerStore store_;
};

TEST_F(RouteSelectionStore, ARefusedCandidateIsPassedOverForTheNextThatListens) {
    const auto listening = testing::listen_on_loopback();
    store({.active = std::nullopt,
           .servers = {server("refusing", testing::refusing_target()), server("listening", listening.target())}});
    // manual is left out because it would not look past the active server, and none is set. secure
    // sees both servers because neither is trusted.
    for (const ConnectMode mode : {ConnectMode::fastest, ConnectMode::stable, ConnectMode::secure}) {
        const Result<Server> chosen = select(mode);
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(chosen->name, "listening") << to_string(mode);
    }
}

TEST_F(RouteSelectionStore, TheActiveServerIsTriedFirst) {
    const auto first = testing::listen_on_loopback();
    const auto active = testing::listen_on_loopback();
    store({.active = 1, .servers = {server("first", first.target()), server("active", active.target())}});
    // secure is left out: it does not put an untrusted active server in front, so it would reach
    // "first" before "active".
    for (const ConnectMode mode : {ConnectMode::fastest, ConnectMode::stable, ConnectMode::manual}) {
        const Result<Server> chosen = select(mode);
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(chosen->name, "active") << to_string(mode);
    }
    // A connection stays in the listener's queue until it is accepted, even if the probe has
    // closed it, so a stray probe would still be seen here. The wait leaves time for a late one.
    EXPECT_FALSE(first.has_pending(100ms));
}

TEST_F(RouteSelectionStore, ServersWithoutCredentialsAreNeverProbed) {
    // Both records point at a port that answers, so only the missing passwords can make the
    // selection fail.
    const auto listening = testing::listen_on_loopback();
    store({.active = 0,
           .servers = {without_password(server("a", listening.target())),
                       without_password(server("b", listening.target()))}});
    for (const ConnectMode mode : {ConnectMode::fastest, ConnectMode::secure}) {
        const Result<Server> chosen = select(mode);
        ASSERT_FALSE(chosen);
        // With no candidates at all the message is the same as when every probe fails.
        EXPECT_EQ(chosen.error().message, "no reachable server with credentials");
    }
    EXPECT_FALSE(listening.has_pending(100ms));
}

TEST_F(RouteSelectionStore, NothingReachableFailsByMode) {
    const std::string refusing = testing::refusing_target();
    store({.active = 0, .servers = {server("a", refusing), server("b", refusing)}});
    // manual has a single candidate, so its error speaks of the selected server; fastest has tried
    // the whole list.
    EXPECT_EQ(select(ConnectMode::manual).error().message, "selected server is unreachable");
    EXPECT_EQ(select(ConnectMode::fastest).error().message, "no reachable server with credentials");
}

// Servers whose addresses drop the handshake, then one that answers.
ServersFile silent_then_listening(const testing::SilentListener& silent, const testing::LoopbackListener& listening,
                                  int silent_count) {
    ServersFile file;
    for (int i = 0; i < silent_count; ++i)
        file.servers.push_back(server("silent" + std::to_string(i), silent.target()));
    // Last in the list, so a probe gets here only after all the silent servers have been given up.
    file.servers.push_back(server("listening", listening.target()));
    return file;
}

TEST_F(RouteSelectionStore, ProbingEndsWhenTheTotalIsSpent) {
    const auto silent = testing::silent_listener();
    const auto listening = testing::listen_on_loopback();
    // Twenty probes of 300 ms would take 6 s; the total allows a little more than three.
    store(silent_then_listening(silent, listening, 20));
    // Three full probes use 900 ms and the fourth gets the remaining 100 ms, so the selection ends
    // at about 1000 ms with most of the list untried.
    const ProbeLimits limits{.each = 300ms, .total = 1000ms};
    for (const ConnectMode mode : {ConnectMode::fastest, ConnectMode::secure}) {
        const auto started = std::chrono::steady_clock::now();
        const Result<Server> chosen = testing::run_to_end(select_server(store_, mode, nullptr, limits));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(chosen) << chosen->name;
        EXPECT_EQ(chosen.error().message, "no reachable server with credentials");
        EXPECT_GE(took, limits.total) << "the last probe is cut to what is left, not skipped early";
        // Well under the 6 s of a run without a total, yet with room for a slow machine.
        EXPECT_LT(took, 4s);
    }
    EXPECT_FALSE(listening.has_pending(0ms)) << "nothing is probed past the total";
}

TEST_F(RouteSelectionStore, AStopEndsTheProbingAtOnce) {
    const auto silent = testing::silent_listener();
    const auto listening = testing::listen_on_loopback();
    store(silent_then_listening(silent, listening, 10));
    const auto stop = std::make_shared<StopSignal>();
    // The thread uses stop by reference. Declared after it, the jthread is joined before stop goes
    // out of scope.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop->stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // The default limits apply here: 20 s for ten servers is 2 s each, so at 300 ms the first
    // probe is still waiting. The stop has to wake that probe and also keep the selection from
    // going on to the next server.
    const Result<Server> chosen = testing::run_to_end(select_server(store_, ConnectMode::fastest, stop));
    EXPECT_FALSE(chosen);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "ten silent servers cost 20 s unstopped";
    EXPECT_FALSE(listening.has_pending(0ms)) << "no probe after the stop";
}

TEST_F(RouteSelectionStore, AnUnreadableListFailsWithTheLoadError) {
    // The text breaks off inside the array. It goes through write_file because the encoder in
    // store would write a complete document.
    write_file("{\"servers\":[");
    // Loaded directly first to learn the error, whatever its wording; select has to hand on the
    // same one instead of a message about servers.
    const Result<ServersFile> loaded = testing::run_to_end(load_servers(store_));
    ASSERT_FALSE(loaded);
    const Result<Server> chosen = select(ConnectMode::fastest);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), loaded.error());
}

}  // namespace
}  // namespace zarn
