/*
 * Fixes the JSON text of requests, replies and watch updates, and how strictly each is read back.
 * The tests for well-formed messages compare the encoder's output with a literal line and then
 * parse that same line. The tests for reading go straight to the parsers and look for a fragment
 * of the error message. Watch lines extend status replies, so their test derives its expected text
 * from encode_response and shares the sample built by connected_status.
 */
#include "core/protocol.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

using namespace std::string_literals;

// The options object is written in full: an empty protocol becomes null instead of being left out.
// The first connect case does not set kill_switch or reconnect, so the false values expected there
// come from the defaults of ConnectOptions.
TEST(Protocol, RequestsAreWrittenCompactWithTypeFirst) {
    struct Case {
        IpcRequest request;
        const char* line;
    };
    const Case cases[] = {
        {request::Status{}, R"({"type":"status"})"},
        {request::Watch{}, R"({"type":"watch"})"},
        {request::SelectServer{.index = 2}, R"({"type":"select_server","index":2})"},
        {request::Connect{.mode = ConnectMode::secure,
                          .options = {.anti_dpi = false, .smart_routing = true, .protocol = {}}},
         R"({"type":"connect","mode":"secure","options":{"anti_dpi":false,"smart_routing":true,"protocol":null,)"
         R"("kill_switch":false,"reconnect":false}})"},
        {request::Connect{
             .mode = ConnectMode::fastest,
             .options =
                 {.anti_dpi = false, .smart_routing = true, .protocol = {}, .kill_switch = true, .reconnect = true}},
         R"({"type":"connect","mode":"fastest","options":{"anti_dpi":false,"smart_routing":true,"protocol":null,)"
         R"("kill_switch":true,"reconnect":true}})"},
        {request::Import{.link = "tt://x\"y"}, R"({"type":"import","link":"tt://x\"y"})"},
        {request::SyncCatalog{}, R"({"type":"sync_catalog"})"},
        {request::Servers{}, R"({"type":"servers"})"},
        {request::Disconnect{}, R"({"type":"disconnect"})"},
        {request::Diagnostics{}, R"({"type":"diagnostics"})"},
        {request::Exclude{.pid = 4242}, R"({"type":"exclude","pid":4242})"},
        {request::Excluded{}, R"({"type":"excluded"})"},
    };
    // Each line serves as expected output and then as input, so a change made to only one of
    // encode_request and parse_request fails here. ASSERT_TRUE ends the test before *parsed could
    // be read without a value.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_request(c.request), c.line);
        const auto parsed = parse_request(c.line);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.request) << c.line;
    }
}

// Members may come in any order, and ones the request does not use are skipped, even if another
// request has them, such as index on disconnect. Missing options take their defaults, but a
// missing mode, index or type, a wrong value type or a repeated member is an error.
TEST(Protocol, RequestReadingIsStrictButIgnoresUnknownMembers) {
    struct Case {
        // A std::string, because several cases contain NUL bytes. Their literals carry the s
        // suffix, which keeps the full length where a plain literal would be cut at the NUL.
        std::string line;
        // Empty means that the line must be rejected.
        std::optional<IpcRequest> accepted;
        const char* error_part;  // when rejected: a part of the message
    };
    // A connect request without options must compare equal to one holding a default-constructed
    // ConnectOptions.
    const ConnectOptions defaults{};
    const Case cases[] = {
        {R"({"type":"connect","mode":"fastest"})", request::Connect{ConnectMode::fastest, defaults}, ""},
        {R"({"type":"connect","mode":"fastest","options":{"anti_dpi":true}})",
         request::Connect{ConnectMode::fastest, {.anti_dpi = true, .smart_routing = true, .protocol = {}}}, ""},
        {R"({"mode":"manual","options":{"protocol":"QUIC","smart_routing":false},"type":"connect"})",
         request::Connect{ConnectMode::manual, {.anti_dpi = false, .smart_routing = false, .protocol = "QUIC"}}, ""},
        {R"({"type":"status","extra":1})", request::Status{}, ""},
        {R"({"type":"disconnect","index":5})", request::Disconnect{}, ""},
        {R"({"type":"select_server","index":18446744073709551615})", request::SelectServer{18446744073709551615ULL},
         ""},
        {R"({"type":"connect"})", {}, "missing field `mode`"},
        {R"({"type":"connect","mode":"Fastest"})",
         {},
         "unknown variant `Fastest`, expected one of `fastest`, `stable`, `secure`, `manual`"},
        {R"({"type":"connect","mode":"fastest","options":{"anti_dpi":1}})", {}, "`anti_dpi`"},
        {R"({"type":"connect","mode":"fastest","options":{"kill_switch":"yes"}})", {}, "`kill_switch`"},
        {R"({"link":"x"})", {}, "missing field `type`"},
        {R"({"type":"Status"})", {}, "unknown variant `Status`"},
        {R"({"type":"select_server"})", {}, "missing field `index`"},
        {R"({"type":"exclude","pid":-1})", {}, "pid"},
        {R"({"type":"select_server","index":-1})", {}, "`index`"},
        {R"({"type":"select_server","index":1.5})", {}, "`index`"},
        {R"({"type":"select_server","index":18446744073709551616})", {}, "`index`"},
        {R"({"type":"import","link":7})", {}, "`link`"},
        {R"({"type":"status","type":"status"})", {}, "duplicate field `type`"},
        {R"({"type":"connect","mode":"stable","options":{"anti_dpi":true,"anti_dpi":false}})",
         {},
         "duplicate field `anti_dpi`"},
        {R"(["status"])", {}, "object"},
        {"", {}, "line 1, column 1"},
        {R"({"type":"status"} trailing)", {}, "line 1"},
        // The JSON library would stop reading at a NUL and answer what came before it.
        {"{\"type\":\"status\"}\0junk"s, {}, "line 1, column 18: unexpected NUL byte"},
        {"{\"type\":\"status\"}\0"s, {}, "unexpected NUL byte"},
        {"\0{\"type\":\"status\"}"s, {}, "parse error at line 1, column 1: unexpected NUL byte"},
        {"{\n\"type\":\0\"status\"}"s, {}, "parse error at line 2, column 8: unexpected NUL byte"},
        {"{\"type\":\"status\"}\r\n \0\n"s, {}, "parse error at line 2, column 2: unexpected NUL byte"},
        {R"({"type":"import","link":"a\u0000b"})", request::Import{.link = "a\0b"s}, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_request(c.line);
        if (c.accepted) {
            ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, *c.accepted) << c.line;
        } else {
            ASSERT_FALSE(parsed) << c.line;
            // Only a fragment is compared, so the wording around it may change without breaking
            // the case.
            EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
                << c.line << " gave: " << parsed.error().message;
        }
    }
}

// Sample shared by the reply and watch tests. Its kill_switch, traffic and dns differ from the
// values used when those members are missing ("off", "unknown", "unknown"), so losing one of them
// in a round trip makes the comparison fail.
ConnectionStatus connected_status() {
    return ConnectionStatus{.state = "connected",
                            .active_server = "Oslo \xE2\x80\x94 1",
                            .mode = ConnectMode::stable,
                            .trusted = true,
                            .protection_score = 98,
                            .message = "Stable connection",
                            .updated_at = 1765800000,
                            .kill_switch = "on",
                            .traffic = "flowing",
                            .dns = "exposed"};
}

TEST(Protocol, RepliesRoundTripInTheirDocumentedForm) {
    // The argument of initial() is expected to come back as updated_at, beside a disconnected
    // state, no server or mode and a score of 0. Inside diagnostics the status is a nested object
    // without a type of its own, whereas a status reply puts the same members directly beside its
    // type.
    Diagnostics diagnostics{
        .status = ConnectionStatus::initial(42),
        .state_dir = "/root/.config/zarn-linux",
        .socket_path = "/run/zarn/zarnd.sock",
        .trusttunnel_client = "trusttunnel_client",
        .trusttunnel_client_exists = false,
        .server_count = 3,
        .active_server = std::nullopt,
        .active_server_trusted = false,
        .config_exists = false,
        .process_running = false,
        .catalog_url = "https://catalog.example/api/servers.json",
        .dns_exposed = {"wlan0: fritz.box via 169.254.1.1"},
    };
    // subscription_id is left empty so that null is also covered inside a server entry.
    ServerView view{.name = "Oslo",
                    .host = "oslo.example",
                    .address = "192.0.2.1:443",
                    .protocol = "quic",
                    .has_credentials = true,
                    .trusted = false,
                    .protection_score = 25,
                    .expires_at = "2027-01-01",
                    .subscription_id = std::nullopt,
                    .user_id = "u1"};
    struct Case {
        IpcResponse reply;
        const char* line;
    };
    // The two filled-in forms of active matter: no selection is null, while 0 selects the first
    // server and must not be mistaken for none. An excluded reply writes both apps and
    // unavailable, whichever of them is empty.
    const Case cases[] = {
        {response::Ok{"imported Oslo"}, R"({"type":"ok","message":"imported Oslo"})"},
        {response::Error{"no server selected"}, R"({"type":"error","message":"no server selected"})"},
        {response::Servers{}, R"({"type":"servers","active":null,"servers":[]})"},
        {response::Servers{.active = 0, .servers = {view}},
         R"({"type":"servers","active":0,"servers":[{"name":"Oslo","host":"oslo.example","address":"192.0.2.1:443",)"
         R"("protocol":"quic","has_credentials":true,"trusted":false,"protection_score":25,"expires_at":"2027-01-01",)"
         R"("subscription_id":null,"user_id":"u1"}]})"},
        {response::Status{connected_status()},
         "{\"type\":\"status\",\"state\":\"connected\",\"active_server\":\"Oslo \xE2\x80\x94 1\",\"mode\":\"stable\","
         "\"trusted\":true,\"protection_score\":98,\"message\":\"Stable connection\",\"updated_at\":1765800000,"
         "\"kill_switch\":\"on\",\"traffic\":\"flowing\",\"dns\":\"exposed\"}"},
        {response::Diagnostics{diagnostics},
         R"({"type":"diagnostics","status":{"state":"disconnected","active_server":null,"mode":null,"trusted":false,)"
         R"("protection_score":0,"message":"Protection stopped","updated_at":42,"kill_switch":"off",)"
         R"("traffic":"unknown","dns":"unknown"},)"
         R"("state_dir":"/root/.config/zarn-linux",)"
         R"("socket_path":"/run/zarn/zarnd.sock","trusttunnel_client":"trusttunnel_client",)"
         R"("trusttunnel_client_exists":false,"server_count":3,"active_server":null,"active_server_trusted":false,)"
         R"("config_exists":false,"process_running":false,"catalog_url":"https://catalog.example/api/servers.json",)"
         R"("dns_exposed":["wlan0: fritz.box via 169.254.1.1"]})"},
        {response::Excluded{.apps = {{.pid = 7, .name = "curl", .uid = 1000}}, .unavailable = std::nullopt},
         R"({"type":"excluded","apps":[{"pid":7,"name":"curl","uid":1000}],"unavailable":null})"},
        {response::Excluded{.apps = {}, .unavailable = "turned off"},
         R"({"type":"excluded","apps":[],"unavailable":"turned off"})"},
    };
    // Comparing with the original reply also checks that null is read back as an empty optional
    // and not as some default value.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_response(c.reply), c.line);
        const auto parsed = parse_response(c.line);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.reply) << c.line;
    }
}

TEST(Protocol, ReplyReadingChecksRangesAndTakesMissingOptionalsAsAbsent) {
    // Leaves out active_server, mode, kill_switch, traffic and dns. The first two become empty
    // optionals, the other three get fallback texts.
    const auto missing_optionals = parse_response(
        R"({"type":"status","state":"disconnected","trusted":false,"protection_score":0,"message":"m","updated_at":1})");
    ASSERT_TRUE(missing_optionals) << missing_optionals.error().message;
    // A reference into missing_optionals, which has to outlive it. std::get throws if the reply
    // was read as another kind, which fails the test.
    const auto& status = std::get<response::Status>(*missing_optionals).status;
    EXPECT_FALSE(status.active_server);
    EXPECT_FALSE(status.mode);
    EXPECT_EQ(status.kill_switch, "off");  // a daemon from before the kill switch
    EXPECT_EQ(status.traffic, "unknown");  // ... and before the tunnel checks
    EXPECT_EQ(status.dns, "unknown");

    struct Case {
        std::string line;
        const char* error_part;
    };
    // 256 is one past what 8 bits can hold. Unlike kill_switch, updated_at and the servers list
    // have no fallback, so leaving them out is an error. An active index may be null but not
    // negative.
    const Case rejected[] = {
        {R"({"type":"status","state":"x","trusted":false,"protection_score":256,"message":"m","updated_at":1})",
         "`protection_score`"},
        {R"({"type":"status","state":"x","trusted":false,"protection_score":1,"message":"m"})",
         "missing field `updated_at`"},
        {R"({"type":"servers","active":-1,"servers":[]})", "`active`"},
        {R"({"type":"servers","active":null})", "missing field `servers`"},
        {R"({"type":"pending"})", "unknown variant `pending`"},
        {"", "line 1, column 1"},
        {"{\"type\":\"ok\",\"message\":\"m\"}\0junk"s, "unexpected NUL byte"},
    };
    for (const auto& c : rejected) {
        const auto parsed = parse_response(c.line);
        ASSERT_FALSE(parsed) << c.line;
        EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
            << c.line << " gave: " << parsed.error().message;
    }
}

TEST(Protocol, WatchLinesAreStatusRepliesWithSeqAndRevisionLast) {
    const WatchUpdate update{.status = connected_status(), .seq = 7, .servers_revision = 3};
    const std::string status_line = encode_response(response::Status{connected_status()});
    const std::string line = encode_watch_update(update);
    // Drops the closing brace of the status reply and appends the two extra members. A member
    // added to status replies therefore has to appear in watch lines as well, ahead of seq.
    EXPECT_EQ(line, status_line.substr(0, status_line.size() - 1) + R"(,"seq":7,"servers_revision":3})");
    auto parsed = parse_watch_line(line);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // A successful read holds either a WatchUpdate or a response::Error, so the kind has to be
    // picked with std::get.
    EXPECT_EQ(std::get<WatchUpdate>(*parsed), update);
    // The indented form carries the same record.
    EXPECT_EQ(parse_watch_line(encode_watch_update_indented(update)).value(), parsed.value());

    struct Case {
        std::string line;
        std::string error_part;  // empty: an "error" reply
    };
    // A plain status reply is not enough for a watch line, as seq is required. The last case cuts
    // 20 of the 21 characters of "servers_revision":3} and so ends in an opening quote, like a
    // line broken off in transfer.
    const Case cases[] = {
        {R"({"type":"error","message":"too many watchers"})", ""},
        {status_line, "missing field `seq`"},
        {R"({"type":"ok","message":"x"})", "unknown variant `ok`"},
        {line.substr(0, line.size() - 20), ""},
    };
    for (const Case& c : cases) {
        // Adds the line under test to each failure message in this pass, so the checks below need
        // not print it.
        SCOPED_TRACE(c.line);
        auto read = parse_watch_line(c.line);
        // An empty error_part does not settle the outcome, since the cut line has one too. That
        // line lacks the final "}" and so takes the other branch, where a search for an empty text
        // matches whatever the message says.
        if (c.line.ends_with("}") && c.error_part.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(std::get<response::Error>(*read).message, "too many watchers");
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
        }
    }
}

TEST(Protocol, IndentedRepliesUseTwoSpacesAndTypeFirst) {
    // The empty list stays on its line as [], and no line break follows the closing brace.
    EXPECT_EQ(encode_response_indented(response::Servers{}),
              "{\n  \"type\": \"servers\",\n  \"active\": null,\n  \"servers\": []\n}");
}

// 0xFF cannot occur in UTF-8. It comes out as EF BF BD, the three bytes of U+FFFD, and the text
// before it is kept.
TEST(Protocol, TextThatIsNotUtf8IsReplacedWhenWritten) {
    // Paths reach replies as text; a broken byte must not make the reply unwritable.
    EXPECT_EQ(encode_response(response::Ok{"dir \xFF"}), "{\"type\":\"ok\",\"message\":\"dir \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace zarn
