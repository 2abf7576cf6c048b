/*
 * Pins down the rules for one server entry and for the two JSON documents that carry such entries.
 * Catalog entries and link parts become a Server through into_server and server_from_parts, which
 * fill in defaults, refuse entries without host or address and cut long texts. Small helper
 * functions then derive the key, connect address, protocol and score from a Server. The stored
 * list is written by encode_servers_file and read back by parse_servers_file, which keeps long
 * texts whole, skips unknown members and names the offending field or position on error. Catalog
 * documents go through their own parser, which lets members be null or absent.
 */
#include "core/server.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/build_settings.hpp"

namespace zarn {
namespace {

// Taken from the build settings, so the cases below follow whatever values are configured;
// std::string copies allow the concatenations in the table.
const std::string trusted_domain(build_settings::trusted_endpoint_domain);
const std::string trusted_address(build_settings::trusted_endpoint_address);

// Changes ASCII letters only; digits, dots and bytes of multi-byte characters pass through
// untouched.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Leaves the other members at their defaults, which lets a later test compare a parsed entry with
// the result to prove that missing members take those defaults.
Server server_at(std::string host, std::string address) {
    Server server;
    server.host = std::move(host);
    server.address = std::move(address);
    return server;
}

// Name, username and password differ between the two servers on purpose: they play no part in the
// key, so both count as the same server.
TEST(ServerRules, KeyIsTrimmedLowerCaseHostAndAddress) {
    Server a = server_at(" Example.COM ", "10.0.0.1:443 ");
    a.name = "first";
    a.username = "alice";
    Server b = server_at("example.com", "10.0.0.1:443");
    b.name = "second";
    b.password = "other";
    EXPECT_EQ(server_key(a), "example.com|10.0.0.1:443");
    EXPECT_EQ(server_key(a), server_key(b));
    // Unicode white space and upper case count too.
    EXPECT_EQ(server_key(server_at("\u00a0ÉCOLE.Example\u2003", "FE80::1")), "école.example|fe80::1");
}

// White space alone counts as blank, so "alice" with "  \t" has no credentials, while " a " with "
// b " does, because something is left after trimming.
TEST(ServerRules, CredentialsNeedBothNonBlank) {
    struct Case {
        const char* username;
        const char* password;
        bool expected;
    };
    for (const Case& c : {Case{"alice", "secret", true}, Case{"alice", "  \t", false}, Case{"", "secret", false},
                          Case{" ", "secret", false}, Case{" a ", " b ", true}}) {
        Server server;
        server.username = c.username;
        server.password = c.password;
        EXPECT_EQ(has_credentials(server), c.expected) << '"' << c.username << "\" / \"" << c.password << '"';
    }
}

TEST(ServerRules, TrustFollowsDomainNameOrAddress) {
    struct Case {
        std::string name;
        std::string host;
        std::string address;
        bool trusted;
    };
    // A match needs the whole host or name to equal the domain, ignoring case, or the address to
    // equal the configured one, optionally followed by a colon and a port. Nothing is trimmed, so
    // a leading space defeats the match, and so do a trailing dot or a subdomain. An extra "0"
    // makes a longer, different address, whereas a bare ":" still matches.
    const Case cases[] = {
        {"x", trusted_domain, "10.0.0.1", true},
        {"x", upper(trusted_domain), "10.0.0.1", true},
        {trusted_domain, "elsewhere.example", "10.0.0.1", true},
        {upper(trusted_domain), "elsewhere.example", "10.0.0.1", true},
        {"x", "elsewhere.example", trusted_address, true},
        {"x", "elsewhere.example", trusted_address + ":8443", true},
        {"x", "elsewhere.example", trusted_address + ":", true},
        {"x", "elsewhere.example", trusted_address + "0", false},
        {"x", "elsewhere.example", " " + trusted_address, false},
        {"x", " " + trusted_domain, "10.0.0.1", false},
        {"x", trusted_domain + ".", "10.0.0.1", false},
        {"x", "sub." + trusted_domain, "10.0.0.1", false},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        Server server = server_at(c.host, c.address);
        server.name = c.name;
        EXPECT_EQ(is_trusted_zarn_server(server), c.trusted) << c.name << " / " << c.host << " / " << c.address;
        // The score follows the same answer and takes one of two values here, 98 or 25.
        EXPECT_EQ(protection_score(server), c.trusted ? 98 : 25) << c.host;
    }
}

TEST(ServerRules, ConnectAddressAlwaysCarriesAPort) {
    struct Case {
        const char* address;
        const char* expected;
    };
    // A bare name or IPv4 address gets :443, and a port already given is kept. An IPv6 address
    // without brackets is wrapped first, so fe80::1 becomes [fe80::1]:443 and its last group
    // cannot be read as a port.
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1:443"},           {"10.0.0.1:8443", "10.0.0.1:8443"},
        {"vpn.example", "vpn.example:443"},     {"vpn.example:80", "vpn.example:80"},
        {"fe80::1", "[fe80::1]:443"},           {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:443"},
        {"[2001:db8::1]", "[2001:db8::1]:443"}, {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
    };
    for (const Case& c : cases) EXPECT_EQ(connect_address(server_at("h", c.address)), c.expected) << c.address;
}

TEST(ServerRules, ProtocolNormalisesToQuicOrHttp2) {
    struct Case {
        const char* given;
        const char* expected;
    };
    // Only the word "quic", after trimming and ignoring case, selects quic. Everything else tried
    // here falls back to http2, including the empty string, "http3" and the near miss "quic2".
    for (const Case& c : {Case{" QUIC ", "quic"}, Case{"quic", "quic"}, Case{"Quic\n", "quic"}, Case{"quic2", "http2"},
                          Case{"", "http2"}, Case{"http3", "http2"}, Case{"h2", "http2"}, Case{"HTTP2", "http2"}})
        EXPECT_EQ(normalize_protocol(c.given), c.expected) << '"' << c.given << '"';
    EXPECT_EQ(default_protocol(), "http2");
}

TEST(ServerRules, CatalogEntryBecomesAServerOnlyWithHostAndAddress) {
    RemoteServer full{.name = std::nullopt,
                      .host = "  vpn.example ",
                      .address = " 10.0.0.1 ",
                      .username = std::nullopt,
                      .password = "p",
                      .protocol = "QUIC",
                      .smart_routing = false,
                      .anti_dpi = std::nullopt};
    // The conversion runs on a temporary copy here and below, so `full` stays intact as the base
    // for the variants.
    const auto server = RemoteServer(full).into_server();
    ASSERT_TRUE(server);
    // The absent name is taken from the trimmed host and the absent username becomes empty. The
    // protocol keeps its spelling "QUIC", since normalising is left to the point of use, and an
    // absent anti_dpi stays absent instead of turning into false.
    EXPECT_EQ(*server, (Server{.name = "vpn.example",
                               .host = "vpn.example",
                               .address = "10.0.0.1",
                               .username = "",
                               .password = "p",
                               .protocol = "QUIC",
                               .smart_routing = false,
                               .anti_dpi = std::nullopt,
                               .tt_link = std::nullopt,
                               .expires_at = std::nullopt,
                               .subscription_id = std::nullopt,
                               .user_id = std::nullopt}));

    RemoteServer named = full;
    named.name = "";  // given, even empty: kept as given
    EXPECT_EQ(RemoteServer(named).into_server()->name, "");
    RemoteServer no_protocol = full;
    no_protocol.protocol.reset();
    EXPECT_EQ(RemoteServer(no_protocol).into_server()->protocol, "http2");

    RemoteServer blank_host = full;
    // U+3000 is the ideographic space, so this host is empty once trimmed and the entry is
    // refused.
    blank_host.host = " \u3000 ";
    EXPECT_FALSE(RemoteServer(blank_host).into_server());
    RemoteServer no_address = full;
    no_address.address.reset();
    EXPECT_FALSE(RemoteServer(no_address).into_server());
    RemoteServer blank_address = full;
    blank_address.address = "";
    EXPECT_FALSE(RemoteServer(blank_address).into_server());
}

TEST(ServerRules, ServerFromPartsNeedsHostAndAddressUntrimmed) {
    const auto server = server_from_parts("h.example", "10.0.0.1", "", "", "2030-01-01", std::nullopt, "u7");
    ASSERT_TRUE(server);
    // The host doubles as the name here too, but unlike the catalog path this one sets anti_dpi to
    // false instead of leaving it absent. Empty credentials do not prevent the server from being
    // made; has_credentials reports them separately.
    EXPECT_EQ(*server, (Server{.name = "h.example",
                               .host = "h.example",
                               .address = "10.0.0.1",
                               .username = "",
                               .password = "",
                               .protocol = "http2",
                               .smart_routing = true,
                               .anti_dpi = false,
                               .tt_link = std::nullopt,
                               .expires_at = "2030-01-01",
                               .subscription_id = std::nullopt,
                               .user_id = "u7"}));
    EXPECT_FALSE(has_credentials(*server));
    // A single space is enough for a host here, because this function tests for emptiness without
    // trimming; the catalog conversion refuses the same value.
    EXPECT_TRUE(server_from_parts(" ", "10.0.0.1", "", "", {}, {}, {}));
    EXPECT_FALSE(server_from_parts("", "10.0.0.1", "u", "p", {}, {}, {}));
    EXPECT_FALSE(server_from_parts("h", "", "u", "p", {}, {}, {}));
}

// A text from outside is cut to a name's size at import, at a character's end; the
// credentials stay whole, and a stored list with longer texts still reads.
TEST(ServerRules, TextsFromOutsideAreCutNotRefused) {
    // The two bytes of é straddle the limit: the first is the last byte that would fit, the second
    // lies just past it. A cut at exactly max_server_text bytes would split the character, so the
    // result is one byte shorter than the limit and ends in 'a'.
    const std::string long_text = std::string(max_server_text - 1, 'a') + "\xc3\xa9" + std::string(50000, 'b');
    const std::string cut = std::string(max_server_text - 1, 'a');
    const std::string password(5000, 'p');
    RemoteServer entry;
    entry.name = entry.host = entry.address = long_text;
    entry.password = password;
    const auto from_catalog = std::move(entry).into_server();
    ASSERT_TRUE(from_catalog);
    EXPECT_EQ(from_catalog->name, cut);
    EXPECT_EQ(from_catalog->host, cut);
    EXPECT_EQ(from_catalog->address, cut);
    EXPECT_EQ(from_catalog->password, password);
    // The long text is passed as host, username, expiry and subscription id at once. Only the
    // username comes back whole, as credentials must not be altered.
    const auto from_link =
        server_from_parts(long_text, "198.18.0.1", long_text, password, long_text, long_text, std::string(300, 'u'));
    ASSERT_TRUE(from_link);
    EXPECT_EQ(from_link->name, cut);
    EXPECT_EQ(from_link->host, cut);
    EXPECT_EQ(from_link->username, long_text);
    EXPECT_EQ(from_link->expires_at, cut);
    EXPECT_EQ(from_link->subscription_id, cut);
    // With one-byte characters there is nothing to split, so the result has exactly
    // max_server_text bytes.
    EXPECT_EQ(from_link->user_id, std::string(max_server_text, 'u'));

    Server stored;
    stored.name = long_text;
    stored.host = "h";
    stored.address = "a";
    // The limit applies at import only. Cutting while reading would change stored names the next
    // time the list is saved.
    const auto read = parse_servers_file(encode_servers_file({.active = 0, .servers = {stored}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->servers.at(0).name, long_text);
}

TEST(ServersFileForm, WrittenIndentedWithEveryMemberInOrder) {
    // The values exercise the writer: non-ASCII letters, quotes, a backslash, a line feed, and
    // optional members both set and absent.
    ServersFile file;
    file.active = 1;
    file.servers.push_back(Server{.name = "Ünï \"q\"",
                                  .host = "h",
                                  .address = "a:1",
                                  .username = "u",
                                  .password = "p\\\n",
                                  .protocol = "quic",
                                  .smart_routing = true,
                                  .anti_dpi = std::nullopt,
                                  .tt_link = "tt://x",
                                  .expires_at = std::nullopt,
                                  .subscription_id = "s",
                                  .user_id = std::nullopt});
    // Absent optionals are written as null, not left out, so every entry shows the same members.
    // Non-ASCII letters stay as UTF-8, only quotes, backslashes and controls are escaped, and no
    // newline follows the last brace.
    EXPECT_EQ(encode_servers_file(file), R"({
  "active": 1,
  "servers": [
    {
      "name": "Ünï \"q\"",
      "host": "h",
      "address": "a:1",
      "username": "u",
      "password": "p\\\n",
      "protocol": "quic",
      "smart_routing": true,
      "anti_dpi": null,
      "tt_link": "tt://x",
      "expires_at": null,
      "subscription_id": "s",
      "user_id": null
    }
  ]
})");
    // An empty list stays on one line as [].
    EXPECT_EQ(encode_servers_file(ServersFile{}), "{\n  \"active\": null,\n  \"servers\": []\n}");
    // The comparison also fails if parsing returns an error, so this covers the whole round trip.
    EXPECT_EQ(parse_servers_file(encode_servers_file(file)), file);
}

TEST(ServersFileForm, ReadingTakesDefaultsAndRejectsWrongTypes) {
    const auto minimal = parse_servers_file(R"({"servers":[{"host":"h","address":"a","extra":[1]}],"x":1})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->active, std::nullopt);
    // The entry has no name, credentials or protocol, and equality with server_at shows that each
    // takes its default from Server.
    EXPECT_EQ(minimal->servers, (std::vector<Server>{server_at("h", "a")}));
    EXPECT_EQ(minimal->servers[0].protocol, "http2");

    // Unknown members are skipped whatever they hold, at any depth, in any place.
    const auto skipping = parse_servers_file(
        R"({"x":{"servers":[{"host":"inner"}]},"servers":[{"extra":[{"host":"no"},[1,{"a":null}]],"host":"h",)"
        R"("more":{"address":"no"}}],"y":[{"active":3}]})");
    ASSERT_TRUE(skipping) << skipping.error().message;
    ASSERT_EQ(skipping->servers.size(), 1u);
    // The nested "inner" and "no" values must not leak into the entry. In the same way the address
    // inside "more" leaves the server's own address empty, and the 3 inside "y" does not become
    // the active index.
    EXPECT_EQ(skipping->servers[0].host, "h");
    EXPECT_EQ(skipping->servers[0].address, "");
    EXPECT_EQ(skipping->active, std::nullopt);

    const auto out_of_range = parse_servers_file(R"({"active":9,"servers":[{},{}]})");
    ASSERT_TRUE(out_of_range);
    // The index is not checked against the list: 9 is accepted with two servers, so code using it
    // cannot assume that it is in range.
    EXPECT_EQ(out_of_range->active, 9u);
    EXPECT_EQ(out_of_range->servers.size(), 2u);

    // Escapes decode to UTF-8; white space between tokens is free; a NUL byte is not JSON.
    const auto escaped =
        parse_servers_file(R"( {  "servers" : [ { "host" : "\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t" } ] } )"
                           "\r\n\t");
    ASSERT_TRUE(escaped) << escaped.error().message;
    // The surrogate pair joins into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(escaped->servers[0].host, "\u00e9\U0001F600\"\\/\b\f\n\r\t");
    // The length is given explicitly because a view built from the bare literal would stop at the
    // NUL. The document takes 14 bytes and the NUL is the fifteenth.
    EXPECT_FALSE(parse_servers_file(std::string_view("{\"servers\":[]}\0", 15)));

    // Null is accepted for the active index and for optional members; a plain text member such as
    // the name rejects it, as the table below shows.
    const auto nulls = parse_servers_file(R"({"active":null,"servers":[{"anti_dpi":null,"tt_link":null}]})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->servers[0].anti_dpi, std::nullopt);

    struct Case {
        const char* text;
        const char* error_part;
    };
    // Each error_part is a fragment that must occur in the message, so wording around it may
    // change. Positions count from 1: in the 1e400 case the first 18 characters end with the colon
    // after "x", so column 19 is where the number starts. Duplicate members are refused even
    // inside unknown ones, which are otherwise skipped, and so is malformed JSON there.
    const Case rejected[] = {
        {R"({})", "missing field `servers`"},
        {R"({"active":0})", "missing field `servers`"},
        {R"({"servers":{}})", "`servers`"},
        {R"({"servers":[{"name":null}]})", "`name`"},
        {R"({"servers":[{"smart_routing":"yes"}]})", "`smart_routing`"},
        {R"({"active":-1,"servers":[]})", "`active`"},
        {R"({"servers":[{"host":"a","host":"b"}]})", "duplicate field `host`"},
        {R"({"servers":[]} x)", "parse error"},
        {R"({"servers":[)", "parse error"},
        {R"([])", "object"},
        {R"(5)", "object"},
        {R"({"servers":[1]})", "object"},
        {R"({"servers":[[]]})", "object"},
        {R"({"servers":null})", "`servers`: expected an array"},
        {R"({"servers":[],"servers":[]})", "duplicate field `servers`"},
        {R"({"servers":[],"x":{"a":1,"b":{"a":[],"a":0}}})", "duplicate field `a`"},
        {R"({"servers":[{"extra":[{"k":1,"k":2}]}]})", "duplicate field `k`"},
        {R"({"active":1.5,"servers":[]})", "`active`"},
        {R"({"active":{},"servers":[]})", "`active`"},
        {R"({"servers":[{"host":["h"]}]})", "`host`"},
        {R"({"servers":[{"tt_link":{}}]})", "`tt_link`"},
        // Not JSON at all, wherever it hides.
        {R"({"servers":[],"x":1e400})", "parse error at line 1, column 19: number out of range"},
        {R"({"servers":[],"x":01})", "parse error"},
        {R"({"servers":[],"x":-})", "parse error"},
        {R"({"servers":[],"x":1.})", "parse error"},
        {R"({"servers":[,]})", "parse error"},
        {R"({"servers":[],})", "parse error"},
        {R"({"servers":[{"host":"\x"}]})", "parse error"},
        {R"({"servers":[{"host":"\ud800"}]})", "parse error"},
        {R"({"servers":[{"host":"\udc00\ud800"}]})", "parse error"},
        {R"({"servers":[{"host":"\u12"}]})", "parse error"},
        {"{\"servers\":[{\"host\":\"a\tb\"}]}", "parse error"},
        {"{\"servers\":[{\"host\":\"\xc3\x28\"}]}", "parse error"},
        {"{\"servers\":[{\"host\":\"\xed\xa0\x80\"}]}", "parse error"},
        {"{\"servers\":[]}\n\n  ]", "parse error at line 3, column 3: expected end of input"},
        {R"({'servers':[]})", "parse error"},
        {R"({"servers":[]} {})", "parse error"},
        {R"({"servers":tru})", "parse error"},
    };
    for (const Case& c : rejected) {
        const auto parsed = parse_servers_file(c.text);
        // The check must stop the test on failure, because the next line reads the error, which
        // exists only when parsing failed.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos) << parsed.error().message;
    }
}

TEST(ServersFileForm, CatalogDocumentNeedsServersAndAllowsNulls) {
    const auto catalog = parse_remote_servers_file(
        R"({"version":3,"servers":[{"host":"h","address":null,"anti_dpi":true,"unknown":{}}, {}]})");
    ASSERT_TRUE(catalog) << catalog.error().message;
    ASSERT_EQ(catalog->servers.size(), 2u);
    EXPECT_EQ(catalog->servers[0].host, "h");
    // A null text means absent in the catalog, while the stored list refuses null for its text
    // members. An entry without an address still parses; it is into_server that turns it down
    // later.
    EXPECT_EQ(catalog->servers[0].address, std::nullopt);
    EXPECT_EQ(catalog->servers[0].anti_dpi, true);
    // An empty object is a valid entry with everything absent, so one bare entry does not spoil
    // the rest of the catalog.
    EXPECT_EQ(catalog->servers[1], RemoteServer{});

    const auto missing = parse_remote_servers_file(R"({"items":[]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `servers`");
    // Unknown `port` is skipped, but a known member of the wrong type rejects the whole document.
    EXPECT_FALSE(parse_remote_servers_file(R"({"servers":[{"port":1,"host":5}]})"));
}

}  // namespace
}  // namespace zarn
