// The watch stream through the real zarnd: the snapshot first, then a line for every
// change of the status or of the server list, in order; 64 watchers and no more; a
// watcher that does not read holds one line at most and is closed at the socket's
// bound; and a stop ends every watcher with its last line.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection_fixture.hpp"
#include "harness.hpp"
#include "support/link_builder.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

const std::string watch_request = "{\"type\":\"watch\"}\n";
constexpr std::size_t watcher_limit = 64;

// A connection that asked to watch, and its lines as JSON.
class Watcher {
public:
    explicit Watcher(const fs::path& socket) : client_(socket) { ask(); }
    // As the user `uid` (root only).
    Watcher(const fs::path& socket, uid_t uid) : client_(socket, uid) { ask(); }
    // The next line; the test fails and a null comes back when none comes (the harness's
    // read deadline is only a guard against a hang).
    json next() {
        raw_ = client_.read_line();
        const auto parsed = json::parse(raw_, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not a line: " << raw_;
        return parsed.is_discarded() ? json() : parsed;
    }
    // The next line whose state is `state`, skipping others (at most `limit` of them).
    json next_in(const std::string& state, int limit = 5) {
        json line = next();
        for (int i = 0; i < limit && line.is_object() && line["state"] != state; ++i) line = next();
        return line;
    }
    const std::string& raw() const { return raw_; }
    Client& client() { return client_; }

private:
    void ask() {
        EXPECT_TRUE(client_.connected());
        EXPECT_TRUE(client_.send(watch_request));
    }

    Client client_;
    std::string raw_;
};

std::uint64_t seq_of(const json& line) { return line.value("seq", std::uint64_t{0}); }

constexpr std::size_t per_user_limit = 16;
constexpr std::size_t users_share = 56;  // the places that are not root's alone
const std::string too_many_line =
    "{\"type\":\"error\",\"message\":\"too many watchers: zarnd serves at most 64 watch connections at once\"}\n";
const std::string too_many_for_user_line =
    "{\"type\":\"error\",\"message\":\"too many watchers: zarnd serves at most 16 watch connections per user at "
    "once\"}\n";

class Watch : public Connection {
protected:
    json select(std::uint64_t index) { return exchange({{"type", "select_server"}, {"index", index}}); }

    // Other users connect with our group: the directory lets them reach the socket.
    void open_to_other_users() { fs::permissions(dir_.path(), fs::perms(0750), fs::perm_options::replace); }

    // `count` watchers of `uid` (root's own when 0), each with its first line read.
    void add_watchers(std::vector<std::unique_ptr<Watcher>>& into, uid_t uid, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            into.push_back(uid == 0 ? std::make_unique<Watcher>(socket_) : std::make_unique<Watcher>(socket_, uid));
            ASSERT_EQ(into.back()->next()["type"], "status") << "uid " << uid << ", watcher " << i;
        }
    }

    // What a watcher of `uid` is answered first: its status line, or its refusal.
    std::string first_line_of(uid_t uid) {
        Client client = uid == 0 ? Client(socket_) : Client(socket_, uid);
        EXPECT_TRUE(client.send(watch_request));
        return client.read_line();
    }
};

TEST_F(Watch, TheFirstLineIsTheStatusReplyWithSeqAndRevisionAndEachChangeFollowsByOne) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    start();

    Watcher watcher(socket_);
    const json snapshot = watcher.next();
    const std::string snapshot_line = watcher.raw();
    // Byte for byte the status reply, with the two members written last.
    const Exchange status_reply = raw_exchange(socket_, "{\"type\":\"status\"}\n");
    std::string expected = status_reply.reply;
    ASSERT_TRUE(expected.ends_with("}\n"));
    expected.insert(expected.size() - 2, ",\"seq\":" + std::to_string(seq_of(snapshot)) + ",\"servers_revision\":" +
                                             std::to_string(snapshot["servers_revision"].get<std::uint64_t>()));
    EXPECT_EQ(snapshot_line, expected);
    std::uint64_t seq = seq_of(snapshot);
    const std::uint64_t revision = snapshot["servers_revision"];

    // Each change is one line, seq one more each time.
    const auto expect_next = [&](const json& line, const std::string& state) {
        EXPECT_EQ(line["type"], "status") << line;
        EXPECT_EQ(line["state"], state) << line;
        EXPECT_EQ(seq_of(line), ++seq) << line;
    };
    ASSERT_EQ(connect()["state"], "connecting");
    expect_next(watcher.next(), "connecting");
    const json connected = watcher.next();
    expect_next(connected, "connected");
    EXPECT_EQ(connected["message"], "External lower-trust route connected");
    EXPECT_EQ(connected["servers_revision"], revision);

    // The client dies: the watcher hears it without asking.
    ASSERT_EQ(starts_when(1).size(), 1u);
    ASSERT_EQ(::kill(started_pid(), SIGKILL), 0);
    const json died = watcher.next();
    expect_next(died, "disconnected");
    EXPECT_NE(died["message"].get<std::string>().find("SIGKILL"), std::string::npos) << died;

    // A change of the server list raises the revision; the status stays as it was.
    ASSERT_EQ(select(0)["type"], "ok");
    const json selected = watcher.next();
    expect_next(selected, "disconnected");
    EXPECT_EQ(selected["servers_revision"], revision + 1);
    EXPECT_EQ(selected["message"], died["message"]);

    // So does an import.
    const std::string link =
        testing::tt_link(testing::KeyedPayload{{1, "vpn1.example"}, {2, "10.9.0.1"}, {5, "alice"}, {6, "s3cret"}});
    ASSERT_EQ(exchange({{"type", "import"}, {"link", link}})["type"], "ok");
    const json imported = watcher.next();
    expect_next(imported, "disconnected");
    EXPECT_EQ(imported["servers_revision"], revision + 2);

    // A failed request changes nothing and sends nothing.
    EXPECT_EQ(select(7)["type"], "error");
    ASSERT_EQ(disconnect()["state"], "disconnected");
    const json stopped = watcher.next();
    expect_next(stopped, "disconnected");
    EXPECT_EQ(stopped["message"], "Protection stopped");
    EXPECT_EQ(stopped["servers_revision"], revision + 2);
}

TEST_F(Watch, SixtyFourWatchersShareEveryLineAndTheNextIsRefusedUntilOneLeaves) {
    if (!running_as_root()) GTEST_SKIP() << "needs root, to watch as four users";
    store(servers_file({server("one", "one.example", testing::refusing_target())}));
    open_to_other_users();
    start();
    // Root's share and three users' fill every place.
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (const uid_t uid : {0u, 1001u, 1002u}) add_watchers(watchers, uid, per_user_limit);
    std::vector<std::unique_ptr<Watcher>> share;  // user 1003's
    add_watchers(share, 1003, per_user_limit);
    ASSERT_EQ(watchers.size() + share.size(), watcher_limit);

    const Exchange refused = raw_exchange(socket_, watch_request);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.reply, too_many_line);
    EXPECT_EQ(first_line_of(1004), too_many_line);
    // One-shot exchanges are answered while they watch.
    EXPECT_EQ(status()["type"], "status");
    EXPECT_EQ(diagnostics()["type"], "diagnostics");

    ASSERT_EQ(select(0)["type"], "ok");
    std::string line;
    for (auto& watcher : share) watchers.push_back(std::move(watcher));
    share.clear();
    for (auto& watcher : watchers) {
        watcher->next();
        if (line.empty()) line = watcher->raw();
        EXPECT_EQ(watcher->raw(), line);
    }

    // Watchers that hang up free their places at once: one user's whole share hangs up,
    // and newcomers already connected ask straight after. They are let in at the first
    // try, before the daemon's own loops have heard of the hang-ups.
    share.assign(std::make_move_iterator(watchers.end() - per_user_limit), std::make_move_iterator(watchers.end()));
    watchers.resize(watchers.size() - per_user_limit);
    std::vector<Client> held;  // the share after the first round
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Client> newcomers;
        for (std::size_t i = 0; i < per_user_limit; ++i) newcomers.emplace_back(socket_, 1003);
        for (auto& watcher : share) watcher->client().hang_up();
        for (Client& client : held) client.hang_up();
        for (Client& client : newcomers) ASSERT_TRUE(client.send(watch_request));
        for (std::size_t i = 0; i < per_user_limit; ++i) {
            const std::string reply = newcomers[i].read_line();
            ASSERT_TRUE(reply.starts_with("{\"type\":\"status\"")) << "newcomer " << i << ": " << reply;
        }
        share.clear();
        held = std::move(newcomers);
    }
}

TEST_F(Watch, PlacesAreKeptPerUserSoThatOneUserCannotTakeThemAll) {
    if (!running_as_root()) GTEST_SKIP() << "needs root, to watch as other users";
    store(servers_file({server("one", "one.example", testing::refusing_target())}));
    open_to_other_users();
    start();
    std::vector<std::unique_ptr<Watcher>> watchers;
    add_watchers(watchers, 1000, per_user_limit);
    EXPECT_EQ(first_line_of(1000), too_many_for_user_line);
    // Another user (the desktop's, say) and root are still served.
    EXPECT_TRUE(first_line_of(1001).starts_with("{\"type\":\"status\""));
    EXPECT_TRUE(first_line_of(0).starts_with("{\"type\":\"status\""));

    // Three more users take every place a user may have: root still has its own.
    for (const uid_t uid : {1001u, 1002u}) add_watchers(watchers, uid, per_user_limit);
    add_watchers(watchers, 1003, users_share - 3 * per_user_limit);
    EXPECT_EQ(first_line_of(1004), too_many_line);
    add_watchers(watchers, 0, 8);
    EXPECT_EQ(first_line_of(0), too_many_line);
}

TEST_F(Watch, WatchersThatDoNotReadSkipToTheLatestLineOrAreClosedAtTheBound) {
    store(servers_file({server("one", "one.example", testing::refusing_target())}));
    // The bound runs from the moment a line must wait: long enough for the late reader
    // below to start reading after the burst, short enough to see the sleepers closed.
    constexpr auto bound = 8s;
    start({"ZARN_SOCKET_TIMEOUT_MS=8000"});
    constexpr std::size_t sleeper_count = 60;
    std::vector<std::unique_ptr<Watcher>> sleepers;  // never read again until the daemon drops them
    for (std::size_t i = 0; i < sleeper_count; ++i) {
        sleepers.push_back(std::make_unique<Watcher>(socket_));
        ASSERT_EQ(sleepers.back()->next()["type"], "status");
    }
    Watcher late(socket_);  // reads only after the burst
    const std::uint64_t first = seq_of(late.next());
    const auto memory_before = daemon_.rss_anon_kib();

    // Far more lines than a socket buffer holds (some 170 of these).
    constexpr std::uint64_t changes = 600;
    for (std::uint64_t i = 0; i < changes; ++i) ASSERT_EQ(select(0)["type"], "ok") << i;
    const auto memory_after = daemon_.rss_anon_kib();
    // Every sleeper's last write began before this: its bound ends by then.
    const auto sleepers_overdue = Clock::now() + bound + 1s;

    // The late reader gets what its socket held, then the latest line: seq jumps, and
    // the last line is the last change.
    std::vector<std::uint64_t> seen{first};
    while (seen.back() < first + changes && seen.size() <= changes + 1) {
        const json line = late.next();
        if (!line.is_object()) break;
        EXPECT_GT(seq_of(line), seen.back());
        seen.push_back(seq_of(line));
    }
    EXPECT_EQ(seen.back(), first + changes);
    EXPECT_LT(seen.size(), changes + 1) << "every line was queued, none skipped";

    // Queued for each sleeper, the lines their sockets did not take would be some 8 MiB.
    // (The sanitizer keeps freed memory in quarantine: under it the figure would be its own.)
    ASSERT_TRUE(memory_before && memory_after);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(*memory_after, *memory_before + 1024) << *memory_before << " KiB before";
#endif

    // The sleepers took nothing for longer than the bound: closed after what their sockets held.
    std::this_thread::sleep_until(sleepers_overdue);
    for (auto& sleeper : sleepers) {
        const Exchange rest = sleeper->client().read_to_end();
        EXPECT_TRUE(rest.closed);
        EXPECT_LT(static_cast<std::uint64_t>(std::count(rest.reply.begin(), rest.reply.end(), '\n')), changes);
    }
    // The late reader still watches.
    ASSERT_EQ(select(0)["type"], "ok");
    EXPECT_EQ(seq_of(late.next()), first + changes + 1);
}

TEST_F(Watch, AStopEndsEveryWatcherWithTheLastStatus) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    start();
    ASSERT_EQ(connect()["state"], "connecting");
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < 3; ++i) {
        watchers.push_back(std::make_unique<Watcher>(socket_));
        ASSERT_EQ(watchers.back()->next()["type"], "status");
    }

    EXPECT_EQ(daemon_.stop(SIGTERM), 0);
    for (auto& watcher : watchers) {
        const Exchange rest = watcher->client().read_to_end();
        EXPECT_TRUE(rest.closed);
        ASSERT_FALSE(rest.reply.empty());
        ASSERT_TRUE(rest.reply.ends_with("\n")) << rest.reply;
        const std::string last = rest.reply.substr(rest.reply.rfind('\n', rest.reply.size() - 2) + 1);
        const json line = json::parse(last);
        EXPECT_EQ(line["state"], "disconnected") << last;
        EXPECT_EQ(line["message"], "Protection stopped") << last;
    }
}

}  // namespace
}  // namespace zarn::e2e
