/*
 * Drives the server list through its coroutine operations (load, import a link, select the active
 * entry) against a real file in a temporary directory, and checks the views built from a list for
 * clients. The fixture gives each test a store that points at a state directory not yet created; a
 * test seeds the file as raw text or leaves it absent, runs an operation to its end, then compares
 * the result, the error text and the bytes on disk. Comparing with the encoder's output pins the
 * whole file at once. The view tests work on lists in memory and touch no file.
 */
#include "daemon/store/server_store.hpp"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/build_settings.hpp"
#include "core/runtime_options.hpp"
#include "support/file_text.hpp"
#include "support/link_builder.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_dir.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::TagLengthPayload;
using testing::tt_link;

class ServerStoreTest : public ::testing::Test {
protected:
    // The state directory is only named here, not created. Tests of the missing file and of the
    // first import depend on its absence.
    void SetUp() override {
        store_ = ServerStore{root_ / "state", std::make_shared<asio::thread_pool>(2), std::make_shared<AsyncMutex>()};
    }

    template <typename T>
    T run(asio::awaitable<T> operation) {
        // An awaitable can be moved but not copied, and it does nothing until it is run, so the
        // operation is handed on by move.
        return testing::run_to_end(std::move(operation));
    }

    fs::path file() const { return servers_path(store_.state_dir); }
    // Bypasses the store so that a test can plant text the encoder would never produce. The
    // directory may not exist yet, so it is made first. The stream is a temporary: it is flushed
    // and closed at the end of the statement, before the test reads the file.
    void write_file(std::string_view text) {
        fs::create_directories(store_.state_dir);
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string file_text() const { return testing::read_file(file()); }
    // A failed load marks the test as failed but does not stop it; the caller goes on with an
    // empty list, which is why callers assert the size before they index.
    ServersFile stored() {
        auto loaded = run(load_servers(store_));
        EXPECT_TRUE(loaded) << loaded.error().message;
        return loaded.value_or(ServersFile{});
    }
    Result<Server> import(const std::string& link) { return run(import_tt_link(store_, link)); }

    testing::TempDir root_;
    ServerStore store_;
};

// Tags 1, 2, 5 and 6 carry host, address, user name and password. No tag for a display name is
// set, so tests can see the host being used as the name.
std::string link_for(std::string_view host, std::string_view address, std::string_view username = "user",
                     std::string_view password = "pass") {
    return tt_link(TagLengthPayload{{1, host}, {2, address}, {5, username}, {6, password}});
}

// The remaining fields keep their defaults, so such an entry has no credentials and no link of its
// own.
Server stored_server(std::string host, std::string address, std::string name) {
    Server server;
    server.name = std::move(name);
    server.host = std::move(host);
    server.address = std::move(address);
    return server;
}

TEST_F(ServerStoreTest, MissingFileReadsAsEmptyAndCreatesNothing) {
    EXPECT_EQ(stored(), ServersFile{});
    EXPECT_FALSE(fs::exists(store_.state_dir));
    // With no servers even index 0 is out of range, and the refused selection must not leave an
    // empty list file behind.
    EXPECT_EQ(run(set_active_server(store_, 0)).error().message, "server index out of range");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ServerStoreTest, FirstImportCreatesOwnerOnlyDirectoryAndFile) {
    // Pasted links often bring whitespace along: two spaces in front and one newline behind, three
    // characters in all.
    const std::string link = "  " + link_for("vpn.example", "10.0.0.1:443") + "\n";
    const auto imported = import(link);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->name, "vpn.example");

    EXPECT_EQ(fs::status(store_.state_dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Once the import has succeeded, the temporary name must be gone.
    EXPECT_FALSE(fs::exists(root_ / "state" / "servers.json.tmp"));

    const ServersFile file_now = stored();
    EXPECT_EQ(file_now.active, 0u);
    ASSERT_EQ(file_now.servers.size(), 1u);
    EXPECT_EQ(file_now.servers[0], *imported);
    // Cuts the same three characters off again: for a link of n characters the text has n + 3, and
    // substr(2, n) is the bare link.
    EXPECT_EQ(file_now.servers[0].tt_link, link.substr(2, link.size() - 3));
    EXPECT_EQ(file_text(), encode_servers_file(file_now));
}

TEST_F(ServerStoreTest, ImportReplacesTheFirstSameServerInPlaceOrAppends) {
    // Indexes 2 and 3 are the same server apart from case, and index 0 is active, so the test can
    // tell which duplicate is replaced and whether the active index moves.
    write_file(encode_servers_file(ServersFile{
        .active = 0,
        .servers = {stored_server("a.example", "10.0.0.1", "A"), stored_server("b.example", "10.0.0.2", "B"),
                    stored_server("c.example", "10.0.0.3:443", "C"), stored_server("C.EXAMPLE", "10.0.0.3:443", "C2")},
    }));

    // Same host and address apart from case and surrounding spaces: replaces index 2 as a whole.
    ASSERT_TRUE(import(link_for(" C.Example", "10.0.0.3:443 ", "new-user", "new-pass")));
    ServersFile after = stored();
    ASSERT_EQ(after.servers.size(), 4u);
    EXPECT_EQ(after.active, 2u);
    // Case and spaces are ignored for the comparison only; the host is stored as the link gave it.
    EXPECT_EQ(after.servers[2].host, " C.Example");
    EXPECT_EQ(after.servers[2].name, " C.Example");
    EXPECT_EQ(after.servers[2].username, "new-user");
    EXPECT_EQ(after.servers[3].name, "C2");  // only the first match is replaced

    ASSERT_TRUE(import(link_for("d.example", "10.0.0.4")));
    after = stored();
    ASSERT_EQ(after.servers.size(), 5u);
    // An appended server becomes active as well: four entries were there, so the new one has index
    // 4.
    EXPECT_EQ(after.active, 4u);
    EXPECT_EQ(after.servers[4].host, "d.example");
    EXPECT_EQ(after.servers[0].name, "A");
}

TEST_F(ServerStoreTest, ShortFilesAreRewrittenInTheFullLayout) {
    // Leaves out most fields and names active index 9 for a single server. Loading accepts both;
    // the range is checked when a server is selected, not when the file is read.
    write_file(R"({"servers":[{"host":"a.example","address":"10.0.0.1"}],"active":9})");
    ServersFile loaded = stored();
    EXPECT_EQ(loaded.active, 9u);
    EXPECT_EQ(loaded.servers[0].protocol, "http2");

    const auto selected = run(set_active_server(store_, 0));
    ASSERT_TRUE(selected) << selected.error().message;
    loaded.active = 0;
    EXPECT_EQ(file_text(), encode_servers_file(loaded));
    // The comparison above would also hold if the encoder dropped the field on both sides, so the
    // default is looked for in the text itself.
    EXPECT_NE(file_text().find(R"("protocol": "http2")"), std::string::npos);
}

TEST_F(ServerStoreTest, SelectChangesOnlyTheActiveIndex) {
    const ServersFile before{.active = 0,
                             .servers = {stored_server("a", "1", "first"), stored_server("b", "2", "second"),
                                         stored_server("c", "3", "third")}};
    write_file(encode_servers_file(before));

    const auto selected = run(set_active_server(store_, 1));
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->name, "second");
    ServersFile expected = before;
    expected.active = 1;
    EXPECT_EQ(file_text(), encode_servers_file(expected));

    const std::string unchanged = file_text();
    // 3 is the first index past the end. The other two catch narrowing: 2^63 cut to 32 bits is 0,
    // a valid index, and both turn negative as signed 64-bit numbers.
    for (const std::uint64_t index : {std::uint64_t{3}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        const auto out_of_range = run(set_active_server(store_, index));
        ASSERT_FALSE(out_of_range);
        EXPECT_EQ(out_of_range.error().message, "server index out of range");
    }
    EXPECT_EQ(file_text(), unchanged);
}

TEST_F(ServerStoreTest, UnreadableFilesFailEveryOperationAndStayUntouched) {
    struct Case {
        const char* content;
        // Only a fragment, because the full wording differs between the operations and the parser.
        const char* message_part;
    };
    const Case cases[] = {
        {"{\"servers\":[", "parse error"},
        {"{}", "missing field `servers`"},
        {R"({"servers":[{"host":1}]})", "`host`"},
        {"{\"servers\":[{\"name\":\"\xff\"}]}", "not valid UTF-8"},
        {"", "parse error"},
    };
    for (const Case& c : cases) {
        write_file(c.content);
        // Load, import and select run in this order on the same bad file, and each has to report
        // the same cause. An import that took a broken file for an empty list would overwrite it
        // here.
        for (const std::string& message :
             {run(load_servers(store_)).error().message, import(link_for("a", "1")).error().message,
              run(set_active_server(store_, 0)).error().message}) {
            EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        }
        EXPECT_EQ(file_text(), c.content);
    }

    // A directory in the way: the system's message, after the file's path.
    fs::remove(file());
    // The regular file had to be removed first, since a directory cannot be created over it.
    fs::create_directory(file());
    const std::string unreadable = "cannot read " + file().string() + ": Is a directory";
    EXPECT_EQ(run(load_servers(store_)).error().message, unreadable);
    EXPECT_EQ(import(link_for("a", "1")).error().message, unreadable);
    EXPECT_EQ(run(set_active_server(store_, 0)).error().message, unreadable);
}

TEST_F(ServerStoreTest, BadLinksAreRefusedBeforeTheFileIsRead) {
    // This content would fail to parse, so getting the link's error instead shows that the link is
    // decoded first.
    write_file("not json at all");
    EXPECT_EQ(import("tt://?not base64!").error().message, "tt link is not valid base64");
    // Passes the base64 step that stops the link above, and is refused one step later, as a
    // payload.
    EXPECT_EQ(import("tt://?AA==").error().message, "tt payload is not recognized");
    EXPECT_EQ(file_text(), "not json at all");
}

TEST_F(ServerStoreTest, SaveFailuresAreReportedAndStaleTemporaryFilesAreReplaced) {
    // The state directory's place is taken by a file.
    std::ofstream(root_ / "blocked") << "x";
    // A path below a regular file cannot be created, whatever the user's rights, so this fails for
    // root too.
    store_.state_dir = root_ / "blocked" / "state";
    const auto blocked = import(link_for("a", "1"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message,
              "cannot open state directory " + store_.state_dir.string() + ": Not a directory");

    // A stale temporary file from an earlier crash does not get in the way.
    store_.state_dir = root_ / "state";
    write_file(encode_servers_file(ServersFile{}));
    std::ofstream(root_ / "state" / "servers.json.tmp") << "half a list";
    ASSERT_TRUE(import(link_for("a", "1")));
    // One server shows that the list came from servers.json and that nothing of the stale text was
    // taken over.
    EXPECT_EQ(stored().servers.size(), 1u);
    EXPECT_FALSE(fs::exists(root_ / "state" / "servers.json.tmp"));
}

TEST_F(ServerStoreTest, ConcurrentImportsAreAllKept) {
    // Each import reads the list, changes it and writes it back. Without the store's lock two of
    // them could start from the same list, and the later write would drop the earlier server.
    asio::io_context io;
    constexpr int imports = 50;
    // Atomic because the completion handlers run on three threads.
    std::atomic<int> answered = 0;
    for (int i = 0; i < imports; ++i) {
        // The address is the same for all and only the host differs, so the imports must append
        // rather than replace one another. Nothing runs yet: the coroutines wait until the threads
        // below enter the loop.
        asio::co_spawn(io, import_tt_link(store_, link_for("s" + std::to_string(i) + ".example", "10.1.0.1")),
                       [&](std::exception_ptr thrown, Result<Server> outcome) {
                           EXPECT_FALSE(thrown);
                           EXPECT_TRUE(outcome);
                           ++answered;
                       });
    }
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
    // Destroying a jthread joins it, so this waits until the loop has run out of work. The
    // handlers hold references to locals, and the count below is final only after the join.
    threads.clear();
    EXPECT_EQ(answered, imports);

    const ServersFile after = stored();
    ASSERT_EQ(after.servers.size(), static_cast<std::size_t>(imports));
    // The size alone would not show one host stored twice in place of another; the set does.
    std::set<std::string> hosts;
    for (const Server& server : after.servers) hosts.insert(server.host);
    EXPECT_EQ(hosts.size(), static_cast<std::size_t>(imports));
}

TEST(ServerViews, ShowWhatClientsMaySeeWithMetadataFromTheLink) {
    const std::string metadata_link =
        tt_link(TagLengthPayload{{1, "h"}, {2, "a"}, {7, "2031-01-01"}, {8, "sub-link"}, {9, "user-link"}});
    // Mixes values of its own with absent ones: a present value wins, so the expiry stays
    // 2040-02-02 although the link says 2031-01-01, and the absent subscription is filled from the
    // link.
    Server own_values{.name = "own",
                      .host = "h",
                      .address = "a",
                      .username = "u",
                      .password = "p",
                      .protocol = "QUIC",
                      .smart_routing = std::nullopt,
                      .anti_dpi = std::nullopt,
                      .tt_link = metadata_link,
                      .expires_at = "2040-02-02",
                      .subscription_id = std::nullopt,
                      .user_id = ""};
    Server from_link = stored_server("h2", "a2", "linked");
    from_link.tt_link = metadata_link;
    Server without_link = stored_server(std::string(build_settings::trusted_endpoint_domain), "a3", "trusted");

    // Active index 7 points past the three servers; the views are built all the same.
    const auto views = server_views(ServersFile{.active = 7, .servers = {own_values, from_link, without_link}});
    ASSERT_EQ(views.size(), 3u);
    // The view says that credentials exist through has_credentials and carries neither the user
    // name nor the password.
    EXPECT_EQ(views[0], (ServerView{.name = "own",
                                    .host = "h",
                                    .address = "a",
                                    .protocol = "QUIC",
                                    .has_credentials = true,
                                    .trusted = false,
                                    .protection_score = 25,
                                    .expires_at = "2040-02-02",
                                    .subscription_id = "sub-link",
                                    .user_id = ""}));
    EXPECT_EQ(views[1].expires_at, "2031-01-01");
    EXPECT_EQ(views[1].user_id, "user-link");
    EXPECT_FALSE(views[1].has_credentials);
    // With no value of its own and no link to fall back on, the field stays absent.
    EXPECT_EQ(views[2].expires_at, std::nullopt);
    EXPECT_TRUE(views[2].trusted);
    EXPECT_EQ(views[2].protection_score, 98);
}

}  // namespace
}  // namespace zarn
