// Catalog sync through the real zarnd over real HTTPS: our stand-in catalog host on
// 127.0.0.1 with certificates from a throwaway authority made for each test. The merge
// as stored, every way a download fails leaving the list byte for byte, the limits on a
// download, an import while a slow sync waits, requests that a held catalog never holds
// up, overlapping syncs sharing one download, and a catalog password never shown.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "harness.hpp"
#include "support/file_text.hpp"
#include "support/https_stand_in.hpp"
#include "support/link_builder.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using nlohmann::json;
using zarn::testing::read_file;
using zarn::testing::write_file;
using zarn::testing::KeyedPayload;
using zarn::testing::tt_link;
using Clock = std::chrono::steady_clock;

const std::string catalog_path = "/api/servers.json";

template <typename Condition>
bool wait_for(Condition condition) {
    for (const auto deadline = Clock::now() + exchange_deadline; Clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return condition();
}

// Tests compare the whole reply with this, so an extra member in the daemon's answer fails them
// too.
json ok(const std::string& message) { return {{"type", "ok"}, {"message", message}}; }

// A catalog entry with every member set.
json entry(const std::string& name, const std::string& host, const std::string& address) {
    // The credentials derive from the name: "a" gives "u-a" and "p-a". Two entries with the same
    // host and address can therefore still be told apart in the stored file.
    return {{"name", name},
            {"host", host},
            {"address", address},
            {"username", "u-" + name},
            {"password", "p-" + name},
            {"protocol", "quic"},
            {"smart_routing", false},
            {"anti_dpi", true}};
}

// What a catalog entry (already trimmed) becomes in servers.json.
json record(json catalog_entry) {
    // These four members are not part of a catalog entry; a server that came only from the catalog
    // is stored with them as null.
    for (const char* member : {"tt_link", "expires_at", "subscription_id", "user_id"}) catalog_entry[member] = nullptr;
    return catalog_entry;
}

json catalog(const std::vector<json>& servers) { return {{"servers", servers}}; }

json servers_file(const std::vector<json>& servers, std::optional<std::uint64_t> active) {
    return {{"active", active ? json(*active) : json(nullptr)}, {"servers", servers}};
}

// A valid catalog of one entry, padded with its name to exactly `size` bytes.
std::string catalog_of_size(std::size_t size) {
    // `size` must be at least the 67 bytes of head and tail (63 + 4), or the unsigned subtraction
    // wraps. For 1000 bytes the name is 933 letters long.
    const std::string head = R"({"servers":[{"host":"big.example","address":"10.0.0.1","name":")";
    const std::string tail = R"("}]})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each test has its own authority, HTTPS host and state directory. The daemon is not started in
// SetUp, because its settings are read from the environment and differ between tests: a test calls
// `start_daemon` itself, and kills the daemon before starting it again with other settings.
class CatalogSync : public ::testing::Test {
protected:
    // The authority comes first because it issues the host's certificate. The certificate names
    // the IP address, since that is what the catalog URL contains.
    void SetUp() override {
        ca_.emplace(dir_.path(), "trusted");
        catalog_host_.emplace(dir_.path(), "catalog", ca_->issue("catalog", "IP:127.0.0.1"));
    }

    void start_daemon(std::vector<std::string> extra = {}, std::optional<std::string> url = std::nullopt) {
        Env env = clean_env();
        // Replaced, not added: with the variable twice the daemon would read the first.
        std::erase_if(env, [](const std::string& item) { return item.starts_with("ZARN_CATALOG_URL="); });
        env.push_back("ZARN_CATALOG_URL=" + url.value_or(catalog_url()));
        env.push_back("SSL_CERT_FILE=" + ca_->certificate().string());
        // Extras go last, and the first of two equal names wins, so they cannot override the
        // catalog address. Use `url` for that.
        env.insert(env.end(), extra.begin(), extra.end());
        // The tunnel client's path need not exist, as no test here asks the daemon to connect.
        ASSERT_TRUE(
            daemon_.start({zarnd_path(), "--state-dir", state_, "--socket", socket_, "--trusttunnel", "/nonexistent"},
                          env, socket_, dir_.path()));
    }

    std::string catalog_url() const { return catalog_host_->url(catalog_path); }
    void serve(const json& route) { catalog_host_->set_routes({{catalog_path, route}}); }
    void serve_catalog(const std::vector<json>& servers) { serve({{"body", catalog(servers).dump()}}); }

    json request(const json& line) {
        const Exchange exchange = raw_exchange(socket_, line.dump() + "\n");
        EXPECT_TRUE(exchange.closed);
        // Parsing must not throw: one test calls this on a second thread, where an uncaught
        // exception would end the whole test program.
        const json reply = json::parse(exchange.reply, nullptr, false);
        EXPECT_FALSE(reply.is_discarded()) << exchange.reply;
        return reply;
    }
    json sync() { return request({{"type", "sync_catalog"}}); }
    json import(const std::string& link) { return request({{"type", "import"}, {"link", link}}); }

    fs::path servers_json() const { return state_ / "servers.json"; }
    json stored() const { return json::parse(read_file(servers_json())); }
    // A one-line layout that no save writes, so any save shows in the bytes.
    std::string store_compact(const json& file) {
        // A test may store a list before the daemon has made its state directory.
        fs::create_directories(state_);
        const std::string text = file.dump();
        write_file(servers_json(), text);
        return text;
    }

    // Members are destroyed in reverse order: the daemon goes first, then the catalog host and
    // authority, and the directory they all use goes last.
    TempDir dir_;
    fs::path state_ = dir_ / "state";
    fs::path socket_ = dir_ / "zarnd.sock";
    std::optional<ThrowawayCa> ca_;
    std::optional<HttpsStandIn> catalog_host_;
    Daemon daemon_;
};

// The server is first imported from a link, which gives it fields a catalog does not carry, and
// then refreshed twice from the catalog to see which side wins for each member.
TEST_F(CatalogSync, ARefreshKeepsTheLinkCredentialsAndSubscriptionFields) {
    start_daemon();
    EXPECT_EQ(request({{"type", "diagnostics"}})["catalog_url"], catalog_url());

    // The merged record below shows where the keys end up: 1 is the host, 2 the address, 5 and 6
    // the credentials, 7 the expiry, 8 the subscription and 9 the user id.
    const std::string link = tt_link(KeyedPayload{{1, "vpn1.example"},
                                                  {2, "10.9.0.1:443"},
                                                  {5, "alice"},
                                                  {6, "s3cret"},
                                                  {7, "2031-05-01"},
                                                  {8, "sub-1"},
                                                  {9, "user-9"}});
    ASSERT_EQ(import(link), ok("imported vpn1.example"));
    // The host differs in case and has spaces around it, yet must match the imported server. The
    // empty username and password must count as not given, not as values to store.
    json fresh = {{"name", "Frankfurt"}, {"host", " VPN1.Example "}, {"address", "10.9.0.1:443"}, {"username", ""},
                  {"password", ""},      {"protocol", "quic"},       {"smart_routing", false},    {"anti_dpi", true}};
    serve_catalog({fresh});

    const RunResult synced = run(zarnctl({"--socket", socket_, "sync"}), clean_env());
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(synced.out, "added:0;updated:1\n");
    // Name, protocol and the two switches come from the catalog, and so does the spelling of the
    // host, trimmed. The credentials, link, expiry and ids survive from the import.
    json merged = {{"name", "Frankfurt"},        {"host", "VPN1.Example"},     {"address", "10.9.0.1:443"},
                   {"username", "alice"},        {"password", "s3cret"},       {"protocol", "quic"},
                   {"smart_routing", false},     {"anti_dpi", true},           {"tt_link", link},
                   {"expires_at", "2031-05-01"}, {"subscription_id", "sub-1"}, {"user_id", "user-9"}};
    EXPECT_EQ(stored(), servers_file({merged}, 0));
    EXPECT_EQ(catalog_host_->requests(), std::vector<std::string>{"GET /api/servers.json body=no"});

    // A password in the catalog replaces the stored one; the username it leaves out stays.
    fresh.erase("username");
    fresh["password"] = "n3w";
    serve_catalog({fresh});
    EXPECT_EQ(sync(), ok("added:0;updated:1"));
    merged["password"] = "n3w";
    EXPECT_EQ(stored(), servers_file({merged}, 0));
}

TEST_F(CatalogSync, MergesByKeyAndSetsTheActiveServer) {
    // `twin` and `renewed` have the same host and address as `a` and differ only in name and
    // credentials, so the stored result shows which record was replaced.
    const json a = entry("a", "a.example", "10.0.0.1");
    const json b = entry("b", "b.example", "10.0.0.2:8443");
    const json c = entry("c", "c.example", "10.0.0.3");
    const json twin = entry("twin", "a.example", "10.0.0.1");
    const json renewed = entry("renewed", "a.example", "10.0.0.1");
    struct Case {
        const char* what;
        std::optional<json> stored;  // nothing: no servers.json yet
        std::vector<json> catalog_servers;
        std::string reply;
        json expected;
    };
    // The key is host plus address, compared without outer spaces, and the host without regard to
    // case. In "stored active out of range", index 7 of two servers falls back to 0, "A.EXAMPLE"
    // refreshes a.example in place and c is appended, hence added:1;updated:1. In "the same key
    // twice in one catalog", the second entry matches the one just added, so a single record
    // remains and the counts are again one and one.
    const std::vector<Case> cases = {
        {"empty catalog into an empty store", std::nullopt, std::vector<json>{}, "added:0;updated:0",
         servers_file({}, std::nullopt)},
        {"first sync",
         std::nullopt,
         {a, b, c},
         "added:3;updated:0",
         servers_file({record(a), record(b), record(c)}, 0)},
        {"stored active out of range",
         servers_file({record(a), record(b)}, 7),
         {c, entry("a2", "A.EXAMPLE", "10.0.0.1")},
         "added:1;updated:1",
         servers_file({record(entry("a2", "A.EXAMPLE", "10.0.0.1")), record(b), record(c)}, 0)},
        {"stored active in range is kept",
         servers_file({record(a), record(b)}, 1),
         {c},
         "added:1;updated:0",
         servers_file({record(a), record(b), record(c)}, 1)},
        {"the same key twice in one catalog",
         std::nullopt,
         {a, entry("again", " a.EXAMPLE", "10.0.0.1 ")},
         "added:1;updated:1",
         servers_file({record(entry("again", "a.EXAMPLE", "10.0.0.1"))}, 0)},
        {"only the first stored server with the key is refreshed",
         servers_file({record(a), record(twin)}, 1),
         {renewed},
         "added:0;updated:1",
         servers_file({record(renewed), record(twin)}, 1)},
        {"entries without a host or an address are skipped",
         std::nullopt,
         {{{"host", "no-address.example"}},
          {{"address", "10.0.0.9"}},
          {{"host", " "}, {"address", "10.0.0.8"}},
          {{"host", "blank.example"}, {"address", ""}},
          b},
         "added:1;updated:0",
         servers_file({record(b)}, 0)},
        {"an empty catalog still saves a stored list", servers_file({record(a)}, 0), std::vector<json>{},
         "added:0;updated:0", servers_file({record(a)}, 0)},
    };

    // One daemon serves all the cases while the file is replaced beneath it, so the results hold
    // only if each sync reads the list from disk.
    start_daemon();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Removing a file that is not there is no error, so the first case passes here too; cases
        // without a stored list start with no file at all.
        fs::remove(servers_json());
        std::optional<std::string> before;
        if (test.stored) before = store_compact(*test.stored);
        serve_catalog(test.catalog_servers);
        EXPECT_EQ(sync(), ok(test.reply));
        EXPECT_EQ(stored(), test.expected);
        if (before) {
            // Even when the merge changes nothing, as with the empty catalog over a stored list,
            // the bytes must differ from the compact form, which proves that a save took place.
            EXPECT_NE(read_file(servers_json()), *before) << "saved in the daemon's own layout";
        }
    }
}

TEST_F(CatalogSync, AFailedDownloadLeavesTheStoreByteForByte) {
    const auto plain = testing::listen_on_loopback();  // counts the connections it was offered
    const std::string good = catalog({entry("a", "a.example", "10.0.0.1")}).dump();
    // Only the beginning of the message is fixed; what follows the colon is the parser's own
    // wording and is left unchecked.
    const std::vector<std::string> not_a_catalog{"catalog from " + catalog_url() + " is not valid: "};
    struct Case {
        const char* what;
        json routes;
        std::vector<std::string> message_parts;
        std::size_t requests;
    };
    // `requests` counts what reached the HTTPS host: the redirect to "/gone" makes two, the 302
    // and the 404 after it. An empty list of message parts means that any error text will do.
    const std::vector<Case> cases = {
        {"no such path", json::object(), {"404", catalog_url()}, 1},
        {"server error, even with a catalog body",
         {{catalog_path, {{"status", 500}, {"body", good}}}},
         {"500", catalog_url()},
         1},
        {"redirect to a missing path names the final address",
         {{catalog_path, {{"status", 302}, {"location", "/gone"}}}},
         {"404", catalog_host_->url("/gone")},
         2},
        {"not JSON", {{catalog_path, {{"body", "<html>catalog</html>"}}}}, not_a_catalog, 1},
        {"JSON that is not a catalog", {{catalog_path, {{"body", R"({"servers": 5})"}}}}, not_a_catalog, 1},
        {"an entry of the wrong type", {{catalog_path, {{"body", R"({"servers": [{"host": 5}]})"}}}}, not_a_catalog, 1},
        {"trailing garbage after the document", {{catalog_path, {{"body", good + " x"}}}}, not_a_catalog, 1},
        {"empty body", {{catalog_path, {{"body", ""}}}}, not_a_catalog, 1},
        // One request and ten redirects followed, then the eleventh is refused.
        {"a redirect loop", {{catalog_path, {{"status", 302}, {"location", catalog_path}}}}, {}, 11},
        {"a redirect to plain http",
         {{catalog_path,
           {{"status", 302}, {"location", "http://127.0.0.1:" + std::to_string(plain.port) + catalog_path}}}},
         {},
         1},
    };

    start_daemon();
    const std::string before = store_compact(servers_file({record(entry("kept", "kept.example", "10.0.0.7"))}, 0));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The host's log keeps growing from case to case, so each case is judged by the difference
        // from this count.
        const std::size_t seen = catalog_host_->requests().size();
        catalog_host_->set_routes(test.routes);
        const json reply = sync();
        EXPECT_EQ(reply["type"], "error") << reply;
        const std::string message = reply.value("message", "");
        for (const std::string& part : test.message_parts) EXPECT_NE(message.find(part), std::string::npos) << message;
        EXPECT_EQ(read_file(servers_json()), before);
        EXPECT_EQ(catalog_host_->requests().size() - seen, test.requests);
    }
    // Checked after the loop, so it covers the redirect to plain http: the daemon must not even
    // open a connection to that port.
    EXPECT_EQ(plain.take_connections(), 0) << "the catalog is never fetched in the clear";

    // And zarnctl reports the failure as one.
    const RunResult failed = run(zarnctl({"--socket", socket_, "sync"}), clean_env());
    // The routes of the last case are still set, so this sync fails on the redirect to plain http
    // as well.
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
    EXPECT_EQ(failed.out, "");
}

// The catalog's host is outside: a failure that quotes what it served reaches zarnctl's
// terminal without its escape sequences.
TEST_F(CatalogSync, ZarnctlShowsAFailureQuotingTheCatalogWithoutItsControls) {
    start_daemon();
    serve({{"body", R"({"servers":[],"\u001b]0;owned\u0007\u009b2J":1,"\u001b]0;owned\u0007\u009b2J":2})"}});
    const RunResult failed = run(zarnctl({"--socket", socket_, "sync"}), clean_env());
    EXPECT_EQ(failed.status, 1);
    // ESC goes together with the bracket after it, and BEL and U+009B go alone, which leaves
    // "0;owned" and "2J" joined as `0;owned2J`.
    EXPECT_EQ(failed.err, "error: catalog from " + catalog_url() + " is not valid: duplicate field `0;owned2J`\n");
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(terminal_control_in(failed.err), std::nullopt);
}

TEST_F(CatalogSync, ARedirectIsFollowed) {
    start_daemon();
    const std::string body = catalog({entry("a", "a.example", "10.0.0.1")}).dump();
    // The location has no host, so it must be resolved against the address that sent the redirect;
    // the request log below shows both paths in order.
    catalog_host_->set_routes(
        {{catalog_path, {{"status", 302}, {"location", "/v2/servers.json"}}}, {"/v2/servers.json", {{"body", body}}}});
    EXPECT_EQ(sync(), ok("added:1;updated:0"));
    EXPECT_EQ(stored(), servers_file({record(entry("a", "a.example", "10.0.0.1"))}, 0));
    EXPECT_EQ(catalog_host_->requests(),
              (std::vector<std::string>{"GET /api/servers.json body=no", "GET /v2/servers.json body=no"}));
}

// The usual proxy variables of the daemon's environment are honoured, in either case,
// and so is the list of hosts to reach directly.
TEST_F(CatalogSync, TheProxyEnvironmentIsHonoured) {
    const std::string body = catalog({entry("a", "a.example", "10.0.0.1")}).dump();
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        // The system completes the connection even though nobody answers, so the sync can only end
        // by its timeout. That is why the daemon below gets a short one.
        const auto proxy = testing::listen_on_loopback();  // takes the connection, never answers
        const std::string setting = std::string(variable) + "=http://127.0.0.1:" + std::to_string(proxy.port);
        start_daemon({setting, "ZARN_CATALOG_TIMEOUT_MS=1000"});
        // The catalog host itself would answer well, so an error here means the daemon did not go
        // around the proxy.
        serve({{"body", body}});
        EXPECT_EQ(sync()["type"], "error");
        EXPECT_EQ(proxy.take_connections(), 1) << "the request went to the proxy";
        // The environment is read by a new process only, and the next daemon needs the same
        // socket, so this one must go first.
        daemon_.kill();

        start_daemon({setting, "no_proxy=127.0.0.1"});
        EXPECT_EQ(sync()["type"], "ok");
        // The same listener is asked again: the connection counted above has been taken already,
        // so 0 means that no new one came.
        EXPECT_EQ(proxy.take_connections(), 0);
        daemon_.kill();
    }
}

TEST_F(CatalogSync, AnUntrustedCertificateIsRefused) {
    ThrowawayCa stranger(dir_.path(), "stranger");
    struct Case {
        const char* what;
        ServerCredentials credentials;
    };
    // The two cases fail for different reasons: the first certificate has the right address but an
    // authority the daemon was not told about, the second has the trusted authority but a DNS name
    // where the URL has 127.0.0.1.
    const std::vector<Case> cases = {
        {"signed by an unknown authority", stranger.issue("stranger-host", "IP:127.0.0.1")},
        {"issued for another name", ca_->issue("other-name", "DNS:catalog.other.example")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The host's name is built from the certificate's file name, so the two hosts use
        // different names in the shared directory.
        HttpsStandIn host(dir_.path(), test.credentials.certificate.stem().string() + "-host", test.credentials);
        host.set_routes({{catalog_path, {{"body", catalog({entry("a", "a.example", "10.0.0.1")}).dump()}}}});
        start_daemon({}, host.url(catalog_path));
        const std::string before = store_compact(servers_file({}, std::nullopt));

        const json reply = sync();
        EXPECT_EQ(reply["type"], "error") << reply;
        EXPECT_NE(reply.value("message", "").find(host.url(catalog_path)), std::string::npos) << reply;
        EXPECT_EQ(read_file(servers_json()), before);
        // Refusal must come before HTTP starts; a logged request would mean the daemon had spoken
        // to a host it could not verify.
        EXPECT_EQ(host.requests(), std::vector<std::string>{}) << "no request once the handshake failed";
        daemon_.kill();
    }
}

TEST_F(CatalogSync, AServerThatNeverAnswersEndsWithinTheTimeout) {
    start_daemon({"ZARN_CATALOG_TIMEOUT_MS=1500"});
    const std::string before = store_compact(servers_file({record(entry("kept", "kept.example", "10.0.0.7"))}, 0));
    // The host takes the request and never replies, so the handshake succeeds and only the wait
    // for an answer can run out.
    serve({{"silent", true}});

    const auto started = Clock::now();
    const json reply = sync();  // raw_exchange's own deadline is the upper bound
    const auto took = Clock::now() - started;
    EXPECT_EQ(reply["type"], "error") << reply;
    // The lower bound shows that the timeout ended the sync, not some earlier failure such as a
    // refused connection.
    EXPECT_GE(took, std::chrono::milliseconds(1500)) << "ended before the timeout it was given";
    EXPECT_EQ(read_file(servers_json()), before);
    EXPECT_EQ(catalog_host_->requests(), std::vector<std::string>{"GET /api/servers.json body=no"});

    // The daemon is still there for the next request.
    serve_catalog({});
    EXPECT_EQ(sync(), ok("added:0;updated:0"));
}

TEST_F(CatalogSync, ABodyOverTheLimitIsRefused) {
    start_daemon({"ZARN_CATALOG_MAX_BYTES=1000"});
    // The limit is inclusive: 1000 bytes pass, and the 1001 bytes served below do not.
    serve({{"body", catalog_of_size(1000)}});
    EXPECT_EQ(sync(), ok("added:1;updated:0")) << "exactly at the limit";
    // Taken after the successful sync, so the refused downloads are compared with the list that
    // sync saved.
    const std::string before = read_file(servers_json());

    // With a length the daemon could refuse from the header alone; with a chunked body it has to
    // count the bytes as they arrive. Both must give the same message.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "without a length up front" : "with a length up front");
        serve({{"body", catalog_of_size(1001)}, {"chunked", chunked}});
        const json reply = sync();
        EXPECT_EQ(reply["type"], "error") << reply;
        EXPECT_NE(reply.value("message", "").find("larger than 1000 bytes"), std::string::npos) << reply;
        EXPECT_EQ(read_file(servers_json()), before);
    }
}

TEST_F(CatalogSync, AnImportDuringASlowSyncIsKept) {
    start_daemon();
    serve({{"body", catalog({entry("a", "a.example", "10.0.0.1"), entry("b", "b.example", "10.0.0.2")}).dump()},
           {"delay_ms", 1500}});

    // Declared before the thread that writes it: if an assertion returns early, the jthread is
    // destroyed first and joins while this still exists.
    json sync_reply;
    std::jthread syncing([&] { sync_reply = sync(); });
    // Import once the catalog request is in, so that it lands while the sync waits.
    ASSERT_TRUE(wait_for([&] { return catalog_host_->requests().size() == 1; }));
    EXPECT_EQ(import(tt_link(KeyedPayload{{1, "imported.example"}, {2, "10.9.0.1:443"}})),
              ok("imported imported.example"));
    // The reply is written by the other thread, so it may be read only after this join.
    syncing.join();

    EXPECT_EQ(sync_reply, ok("added:2;updated:0"));
    std::set<std::string> hosts;
    const json file = stored();
    for (const json& server : file.at("servers")) hosts.insert(server.at("host").get<std::string>());
    // If the sync merged into a list read before its download, saving it would drop
    // imported.example. The set leaves the order of the servers open.
    EXPECT_EQ(hosts, (std::set<std::string>{"imported.example", "a.example", "b.example"})) << file;
}

// While the catalog host holds its answer, eight syncs wait on it; every request that
// needs the status or the store is answered before any of them, and when the catalog
// comes, the eight have shared one download and one merge.
TEST_F(CatalogSync, AHeldCatalogHoldsUpNoOtherRequestAndOverlappingSyncsShareOneDownload) {
    start_daemon();
    // Gives the probes below a server at index 0 to list and select before the catalog arrives.
    ASSERT_EQ(import(tt_link(KeyedPayload{{1, "first.example"}, {2, "10.9.0.1:443"}})), ok("imported first.example"));
    const fs::path release = dir_ / "release-catalog";
    const json a = entry("a", "a.example", "10.0.0.1");
    const json b = entry("b", "b.example", "10.0.0.2");
    // The host answers only once the release file exists, so the test decides when the download
    // ends and does not rely on a delay.
    serve({{"body", catalog({a, b}).dump()}, {"hold_until", release.string()}});

    // Every sync is written before anything else is sent.
    constexpr int sync_count = 8;
    std::vector<Client> syncs;
    for (int i = 0; i < sync_count; ++i) {
        syncs.emplace_back(socket_);
        ASSERT_TRUE(syncs.back().send(R"({"type":"sync_catalog"})"
                                      "\n"));
    }
    // Counts non-empty replies only, so a connection that ends without an answer is not taken for
    // a finished sync.
    std::atomic<int> syncs_answered = 0;
    // Sized in advance, so each reader writes its own element and the vector never reallocates
    // under the threads.
    std::vector<Exchange> sync_replies(sync_count);
    std::vector<std::jthread> readers;
    for (int i = 0; i < sync_count; ++i)
        readers.emplace_back([&, i] {
            sync_replies[i] = syncs[i].read_to_end();
            if (!sync_replies[i].reply.empty()) ++syncs_answered;
        });
    // The probes prove something only while a download is in progress, so they wait for the
    // request to reach the host.
    ASSERT_TRUE(wait_for([&] { return !catalog_host_->requests().empty(); })) << "the download has started";

    struct Probe {
        json request;
        json reply;
    };
    // Order matters: the import appends second.example at index 1, so index 0 still selects
    // first.example. Each expected reply lists only the members to check; for the status that is
    // just its type.
    const std::vector<Probe> probes = {
        {{{"type", "servers"}}, {{"type", "servers"}, {"active", 0}}},
        {{{"type", "import"}, {"link", tt_link(KeyedPayload{{1, "second.example"}, {2, "10.9.0.2:443"}})}},
         ok("imported second.example")},
        {{{"type", "select_server"}, {"index", 0}}, ok("selected first.example")},
        {{{"type", "status"}}, {{"type", "status"}}},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.request.dump());
        const Exchange exchange = raw_exchange(socket_, probe.request.dump() + "\n");
        // Checked right after the probe's answer: any sync finished by now would mean the probe
        // had been held up or the catalog let go too early.
        EXPECT_EQ(syncs_answered, 0) << "answered only after a sync";
        const json reply = json::parse(exchange.reply, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << "no reply while the catalog is held: \"" << exchange.reply << '"';
        for (const auto& [member, value] : probe.reply.items()) EXPECT_EQ(reply[member], value) << reply;
    }

    write_file(release, "");
    // Destroying the jthreads joins them, after which the replies can be read without a lock.
    readers.clear();  // joins
    for (const Exchange& exchange : sync_replies) {
        EXPECT_TRUE(exchange.closed);
        // With a merge of its own, a later sync would find a and b already stored and report
        // added:0;updated:2. Eight equal replies therefore mean one shared merge.
        EXPECT_EQ(json::parse(exchange.reply, nullptr, false), ok("added:2;updated:0")) << exchange.reply;
    }
    EXPECT_EQ(catalog_host_->requests(), std::vector<std::string>{"GET /api/servers.json body=no"});
    std::vector<std::string> hosts;
    const json file = stored();
    for (const json& server : file.at("servers")) hosts.push_back(server.at("host").get<std::string>());
    // Here the order counts: the server imported during the download stands before the two from
    // the catalog, which were appended when it ended.
    EXPECT_EQ(hosts, (std::vector<std::string>{"first.example", "second.example", "a.example", "b.example"})) << file;

    // The shared download is over: the next sync fetches afresh.
    serve_catalog({a, b, entry("c", "c.example", "10.0.0.3")});
    // a and b match stored servers and c is new, so the counts also show that the new body was
    // fetched and not the earlier one reused.
    EXPECT_EQ(sync(), ok("added:1;updated:2"));
    EXPECT_EQ(catalog_host_->requests().size(), 2);
}

// A catalog address may carry a user name and password. The request sends them, but the
// password never shows: not in diagnostics, not in any error, wherever the address
// came from (the setting, or a redirect).
TEST_F(CatalogSync, TheCatalogPasswordIsNeverShown) {
    const std::string password = "Pa55-w0rd";
    const auto with_credentials = [](const std::string& url, const std::string& credentials) {
        const std::string scheme = "https://";
        return scheme + credentials + "@" + url.substr(scheme.size());
    };
    const std::string url = with_credentials(catalog_url(), "alice:" + password);
    const std::string shown = with_credentials(catalog_url(), "alice:***");

    start_daemon({}, url);
    EXPECT_EQ(request({{"type", "diagnostics"}})["catalog_url"], shown);
    serve_catalog({entry("a", "a.example", "10.0.0.1")});
    EXPECT_EQ(sync(), ok("added:1;updated:0"));
    // `at` throws if nothing was logged, so a missing request fails the test instead of reading
    // past the end.
    const std::string sent = catalog_host_->requests().at(0);
    const std::string prefix = "GET /api/servers.json body=no authorization=Basic ";
    ASSERT_TRUE(sent.starts_with(prefix)) << sent;
    // Basic authentication carries user and password as base64, so decoding it shows that the
    // masking touched only what is displayed, not what is sent.
    EXPECT_EQ(decode_base64_any_form(sent.substr(prefix.size())), "alice:" + password)
        << "the request uses the real address";
    daemon_.kill();

    // Differs from the first password, so a leak from the redirect's address can be told from a
    // leak of the configured one.
    const std::string other_password = "hunter2-Other";
    const std::string gone = catalog_host_->url("/gone");
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(testing::refusing_port()) + catalog_path;
    struct Case {
        const char* what;
        std::string url;
        json routes;
        std::string shown;  // the address as the error gives it
    };
    // Each case puts the address into an error by another way: an HTTP status, a redirect, a parse
    // failure and a refused connection. After the redirect the message must name the final
    // address, with its own user and a masked password.
    const std::vector<Case> cases = {
        {"not found", url, json::object(), shown},
        {"redirected to an address with credentials of its own, not found there",
         url,
         {{catalog_path, {{"status", 302}, {"location", with_credentials(gone, "bob:" + other_password)}}}},
         with_credentials(gone, "bob:***")},
        {"not a catalog", url, {{catalog_path, {{"body", "<html/>"}}}}, shown},
        {"nothing listens", with_credentials(unreachable, "alice:" + password), json::object(),
         with_credentials(unreachable, "alice:***")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        catalog_host_->set_routes(test.routes);
        start_daemon({}, test.url);
        const json reply = sync();
        EXPECT_EQ(reply["type"], "error") << reply;
        const std::string message = reply.value("message", "");
        // The masked address must be present, so a message that leaves the address out altogether
        // does not pass.
        EXPECT_NE(message.find(test.shown), std::string::npos) << message;
        EXPECT_EQ(message.find(password), std::string::npos) << message;
        // Both passwords are looked for in each case, including those where only the first is in
        // use.
        EXPECT_EQ(message.find(other_password), std::string::npos) << message;
        daemon_.kill();
    }
}

}  // namespace
}  // namespace zarn::e2e
