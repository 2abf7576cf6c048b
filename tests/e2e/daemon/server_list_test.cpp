// The stored server list through the real zarnd: imports, the list, selection, a
// corrupt file, many clients at once and a daemon killed in the middle of a save.

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "harness.hpp"
#include "support/file_text.hpp"
#include "support/link_builder.hpp"
#include "support/out_of_step_link.hpp"

namespace zarn::e2e {
namespace {

using zarn::testing::KeyedPayload;
using zarn::testing::read_file;
using zarn::testing::TagLengthPayload;
using zarn::testing::tt_link;

// Makes a tag-length link in which only the host differs between most calls. Hosts are what tell
// list entries apart here, so links for different hosts end up as separate entries although they
// share one address and user.
std::string link_for(const std::string& host, std::string_view password = "pass") {
    return tt_link(TagLengthPayload{{1, host}, {2, "10.9.0.1:443"}, {5, "user"}, {6, password}});
}

// dump() without an indent writes no raw line break and escapes those inside strings, so the
// newline added here is the only one and ends the request.
std::string import_line(const std::string& link) {
    return nlohmann::json{{"type", "import"}, {"link", link}}.dump() + "\n";
}

// Permission bits with setuid, setgid and sticky included. A path that cannot be examined gives 0,
// so a missing file shows up as a failed comparison with 0700 or 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Throws when the file does not parse or an entry has no host, which the kill test relies on to
// tell a torn file. Being a set, it merges duplicates: its size counts distinct hosts.
std::set<std::string> stored_hosts(const fs::path& servers_json) {
    const auto document = nlohmann::json::parse(read_file(servers_json));
    std::set<std::string> hosts;
    for (const auto& server : document.at("servers")) hosts.insert(server.at("host").get<std::string>());
    return hosts;
}

// One daemon serves all the steps, and each builds on the list the earlier ones left: the active
// index goes 1 after two imports, then 0, 1 and 0 by selection, and has to be 0 still after the
// re-import.
TEST(ServerList, ImportListAndSelectThroughZarnctlAndTheSocket) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    const fs::path state = dir / "state";
    fs::remove_all(state);  // the first import creates it again

    const std::string first =
        tt_link(KeyedPayload{{1, "vpn1.example"}, {2, "10.9.0.1"}, {5, "alice"}, {6, "s3cret"}, {8, "sub-1"}});
    RunResult result = run(zarnctl({"--socket", daemon.socket(), "import", first}), clean_env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "imported vpn1.example\n");
    // The directory was removed above, so these bits come from the daemon creating it and not from
    // the test's own setup.
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state / "servers.json"), 0600u);

    // The other payload form, with other optional fields: this one carries an expiry date and no
    // user or password, where the first had credentials and a subscription.
    const std::string second = tt_link(TagLengthPayload{{1, "vpn2.example"}, {2, "10.9.0.2:8443"}, {7, "2031-05-01"}});
    result = run(zarnctl({"--socket", daemon.socket(), "import", second}), clean_env());
    EXPECT_EQ(result.out, "imported vpn2.example\n");

    result = run(zarnctl({"--socket", daemon.socket(), "servers"}), clean_env());
    EXPECT_EQ(result.status, 0);
    // Compared as whole text, so key order and indentation count too. The active index is 1
    // because the latest import becomes the active one, and fields a link did not carry are
    // printed as null.
    EXPECT_EQ(result.out, R"({
  "type": "servers",
  "active": 1,
  "servers": [
    {
      "name": "vpn1.example",
      "host": "vpn1.example",
      "address": "10.9.0.1",
      "protocol": "http2",
      "has_credentials": true,
      "trusted": false,
      "protection_score": 25,
      "expires_at": null,
      "subscription_id": "sub-1",
      "user_id": null
    },
    {
      "name": "vpn2.example",
      "host": "vpn2.example",
      "address": "10.9.0.2:8443",
      "protocol": "http2",
      "has_credentials": false,
      "trusted": false,
      "protection_score": 25,
      "expires_at": "2031-05-01",
      "subscription_id": null,
      "user_id": null
    }
  ]
}
)");
    EXPECT_EQ(result.out.find("s3cret"), std::string::npos);

    EXPECT_EQ(raw_exchange(daemon.socket(), "{\"type\":\"select_server\",\"index\":0}\n").reply,
              "{\"type\":\"ok\",\"message\":\"selected vpn1.example\"}\n");
    // Kept as the reference for the refused selection below. With two entries the valid indexes
    // are 0 and 1, so 2 is the first one out of range, and refusing it must leave the file's bytes
    // as they are.
    const std::string selected = read_file(state / "servers.json");
    EXPECT_NE(selected.find("\"active\": 0,"), std::string::npos);
    EXPECT_EQ(raw_exchange(daemon.socket(), "{\"type\":\"select_server\",\"index\":2}\n").reply,
              "{\"type\":\"error\",\"message\":\"server index out of range\"}\n");
    EXPECT_EQ(read_file(state / "servers.json"), selected);

    // zarnctl select: the same request, its reply printed; out of range is the daemon's error.
    result = run(zarnctl({"--socket", daemon.socket(), "select", "1"}), clean_env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "selected vpn2.example\n");
    EXPECT_NE(read_file(state / "servers.json").find("\"active\": 1,"), std::string::npos);
    result = run(zarnctl({"--socket", daemon.socket(), "select", "2"}), clean_env());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: server index out of range\n");
    EXPECT_EQ(result.out, "");
    // Puts the active index back to 0 after zarnctl moved it to 1; the check after the re-import
    // counts on that.
    EXPECT_EQ(raw_exchange(daemon.socket(), "{\"type\":\"select_server\",\"index\":0}\n").reply,
              "{\"type\":\"ok\",\"message\":\"selected vpn1.example\"}\n");

    // Re-import of the first server (other case, other password): replaced in place.
    const std::string again = tt_link(KeyedPayload{{1, "VPN1.example"}, {2, "10.9.0.1"}, {5, "alice"}, {6, "new"}});
    result = run(zarnctl({"--socket", daemon.socket(), "import", again}), clean_env());
    EXPECT_EQ(result.out, "imported VPN1.example\n");
    const auto stored = nlohmann::json::parse(read_file(state / "servers.json"));
    EXPECT_EQ(stored.at("active"), 0);
    // Asserted, because the next lines index into the array. Two entries, not three, show that
    // VPN1.example was matched to vpn1.example without regard to case.
    ASSERT_EQ(stored.at("servers").size(), 2u);
    EXPECT_EQ(stored.at("servers")[0].at("password"), "new");
    // The whole new link is stored, not only the fields read from it.
    EXPECT_EQ(stored.at("servers")[0].at("tt_link"), again);
}

TEST(ServerList, TheListShowsAKeyedLinksOwnMetadataAndNoPartOfItsPassword) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    // Read as tag-length, this link's subscription_id would be "s3cret!" and more.
    const std::string password = "#s3cret!";
    ASSERT_EQ(raw_exchange(daemon.socket(), import_line(testing::out_of_step_link(password))).reply,
              "{\"type\":\"ok\",\"message\":\"imported vpn.example.org\"}\n");

    const std::string reply = raw_exchange(daemon.socket(), "{\"type\":\"servers\"}\n").reply;
    const auto servers = nlohmann::json::parse(reply).at("servers");
    ASSERT_EQ(servers.size(), 1u) << reply;
    EXPECT_EQ(servers[0].at("expires_at"), testing::out_of_step_expires_at);
    EXPECT_TRUE(servers[0].at("subscription_id").is_null()) << reply;
    EXPECT_EQ(servers[0].at("user_id"), testing::out_of_step_user_id);
    // The search leaves out the leading '#': a misread subscription_id would begin at "s3cret!",
    // and looking for the full "#s3cret!" would not find it.
    EXPECT_EQ(reply.find(password.substr(1)), std::string::npos) << reply;
}

TEST(ServerList, ACorruptFileIsReportedAndLeftByteForByte) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    const fs::path file = dir / "state" / "servers.json";
    // Cut off inside the first entry, so no reader can take it for a complete list.
    const std::string corrupt = "{\"active\": 0, \"servers\": [\n  {\"host\": \"a\"";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the daemon is asked anything.
    std::ofstream(file, std::ios::binary) << corrupt;

    const RunResult imported =
        run(zarnctl({"--socket", daemon.socket(), "import", link_for("a.example")}), clean_env());
    EXPECT_EQ(imported.status, 1);
    // Only the beginning is compared, as the rest of the message is the parser's own wording.
    EXPECT_TRUE(imported.err.starts_with("error: parse error")) << imported.err;
    EXPECT_EQ(imported.out, "");

    // One request that would write the file and one that only reads it: both must stop at the
    // parse error.
    for (const char* request : {"{\"type\":\"select_server\",\"index\":0}\n", "{\"type\":\"servers\"}\n"}) {
        const std::string reply = raw_exchange(daemon.socket(), request).reply;
        EXPECT_TRUE(reply.starts_with("{\"type\":\"error\",\"message\":\"parse error")) << reply;
    }
    EXPECT_EQ(read_file(file), corrupt);
    expect_answers_status(daemon);
}

// A directory where the daemon reads or writes a file: the reply names that file, and
// zarnctl prints it as it came.
TEST(ServerList, AFileThatCannotBeReadOrWrittenIsNamed) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    const fs::path state = dir / "state";
    const std::string unreadable = "cannot read " + (state / "servers.json").string() + ": Is a directory";
    struct Case {
        const char* in_the_way;
        std::string request;
        std::string message;
    };
    // The first four cases fail on reading the list. In the last one servers.json does not exist,
    // which counts as an empty list, so the import gets past reading and fails on the temporary
    // file it writes first.
    const std::vector<Case> cases = {
        {"servers.json", import_line(link_for("a.example")), unreadable},
        {"servers.json", "{\"type\":\"select_server\",\"index\":0}\n", unreadable},
        {"servers.json", "{\"type\":\"servers\"}\n", unreadable},
        {"servers.json", "{\"type\":\"diagnostics\"}\n", unreadable},
        {"servers.json.tmp", import_line(link_for("a.example")),
         "cannot write " + (state / "servers.json.tmp").string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        fs::create_directory(state / c.in_the_way);
        const std::string reply = raw_exchange(daemon.socket(), c.request).reply;
        // Parsing without exceptions turns a malformed reply into a discarded value. That equals
        // no object, so the check fails and prints the raw reply.
        EXPECT_EQ(nlohmann::json::parse(reply, nullptr, false),
                  (nlohmann::json{{"type", "error"}, {"message", c.message}}))
            << reply;
        EXPECT_TRUE(fs::is_directory(state / c.in_the_way));
        // Each case needs a clear directory: a servers.json left here would make the last case
        // fail on reading instead of writing.
        fs::remove(state / c.in_the_way);
    }

    fs::create_directory(state / "servers.json");
    const RunResult imported =
        run(zarnctl({"--socket", daemon.socket(), "import", link_for("a.example")}), clean_env());
    EXPECT_EQ(imported.status, 1);
    EXPECT_EQ(imported.err, "error: " + unreadable + "\n");
    EXPECT_EQ(imported.out, "");
    expect_answers_status(daemon);
}

TEST(ServerList, FiftyConcurrentImportsAreAllStored) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    constexpr int imports = 50;
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing is reallocated under them.
    std::vector<std::string> replies(imports);
    {
        // The threads are joined when this block closes, so every reply is in place before the
        // checks below read them.
        std::vector<std::jthread> clients;
        for (int i = 0; i < imports; ++i) {
            clients.emplace_back([&, i] {
                replies[i] =
                    raw_exchange(daemon.socket(), import_line(link_for("c" + std::to_string(i) + ".example"))).reply;
            });
        }
    }
    std::set<std::string> expected;
    for (int i = 0; i < imports; ++i) {
        const std::string host = "c" + std::to_string(i) + ".example";
        EXPECT_EQ(replies[i], "{\"type\":\"ok\",\"message\":\"imported " + host + "\"}\n");
        expected.insert(host);
    }
    // Two imports that both started from the same old list would lose one host on saving, though
    // both were answered ok; comparing the full sets shows that.
    EXPECT_EQ(stored_hosts(dir / "state" / "servers.json"), expected);
}

// A stream of imports, the daemon killed with SIGKILL at a different moment each round:
// what is left on disk always reads, and holds every import that was answered.
TEST(ServerList, AKilledDaemonLeavesAListWithEveryAnsweredImport) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        Daemon daemon;
        ASSERT_TRUE(daemon.start_in(dir));
        // A big list makes every save take a while, so kills land inside saves.
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(
                raw_exchange(daemon.socket(), import_line(link_for("seed" + std::to_string(i) + ".example"))).reply,
                "{\"type\":\"ok\",\"message\":\"imported seed" + std::to_string(i) + ".example\"}\n");
        }

        // Only the writer touches this until it is joined, so it needs no lock.
        std::vector<std::string> answered;
        std::atomic<bool> stop = false;
        std::jthread writer([&] {
            for (int i = 0; !stop; ++i) {
                const std::string host = "k" + std::to_string(i) + ".example";
                const std::optional<Exchange> exchange =
                    exchange_if_listening(daemon.socket(), import_line(link_for(host)));
                // The kill landed between the look at `stop` and the connect: the stream ends.
                if (!exchange) {
                    // Holds because `stop` is set before the kill: a refused connection with
                    // `stop` still false means the daemon went away by itself.
                    EXPECT_TRUE(stop) << "refused before the kill";
                    break;
                }
                // A reply cut short by the kill ends the stream. That host is not recorded as
                // answered, so it may or may not be on disk.
                if (exchange->reply != "{\"type\":\"ok\",\"message\":\"imported " + host + "\"}\n") break;
                answered.push_back(host);
            }
        });
        // From 30 ms in round 0 to 115 ms in round 5, so the kill meets the stream of saves at
        // different points.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
        // The writer stops starting new imports first; one it starts as the kill lands finds
        // nobody listening, and ends there. The import it has in flight is cut by the kill.
        stop = true;
        daemon.kill();
        writer.join();

        const fs::path file = dir / "state" / "servers.json";
        std::set<std::string> hosts;
        ASSERT_NO_THROW(hosts = stored_hosts(file)) << read_file(file);
        for (const std::string& host : answered) EXPECT_TRUE(hosts.contains(host)) << host;
        // At least, not exactly: an import may be saved and the daemon killed before it replies.
        // With 12 answered, 212 hosts or more are right.
        EXPECT_GE(hosts.size(), 200 + answered.size());

        // And a new daemon on the same directory serves it.
        Daemon next;
        // The killed daemon had no chance to clean up after itself, so this one has to start over
        // whatever it left in the directory.
        ASSERT_TRUE(next.start_in(dir));
        const std::string reply = raw_exchange(next.socket(), "{\"type\":\"servers\"}\n").reply;
        EXPECT_TRUE(reply.starts_with("{\"type\":\"servers\",")) << reply.substr(0, 200);
    }
}

}  // namespace
}  // namespace zarn::e2e
