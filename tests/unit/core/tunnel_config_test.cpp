/*
 * Checks the TOML document that render_config builds from a stored server and the options of one
 * connection. One test compares the full text; the others change a few inputs, render, and parse
 * the result with toml++ to look at single values. They go through a shared reader that first
 * checks the line layout, so a value that breaks the document fails even when the test looks at
 * another key. Together they fix how values are escaped and which side decides on protocol,
 * routing and anti_dpi.
 */
#include "core/tunnel_config.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace zarn {
namespace {

// The base for the tests below, which override only the members they are about. Routing and
// anti_dpi are left at their defaults.
Server typical_server() {
    Server server;
    server.name = "Frankfurt";
    server.host = "de1.example.net";
    server.address = "203.0.113.10";
    server.username = "alice";
    server.password = "s3cret";
    server.protocol = "http2";
    return server;
}

// These must match the rendered excluded_routes in order as well as content, since vectors are
// compared item by item.
const std::vector<std::string> local_routes = {"0.0.0.0/8",     "10.0.0.0/8",     "169.254.0.0/16",
                                               "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3",
                                               "::1/128",       "fc00::/7",       "fe80::/10"};

// Reads a rendered document back the way the tunnel client would, after checking the
// line layout every document shares.
toml::table read_back(const std::string& document) {
    // A rendered document has 29 lines whatever the values are, because lists stay on one line and
    // line breaks inside text are escaped. A raw newline from a value would raise the count.
    EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 29) << document;
    EXPECT_TRUE(document.ends_with('\n'));
    EXPECT_EQ(document.find('\r'), std::string::npos);
    EXPECT_EQ(document.find("\n\n\n"), std::string::npos);
    try {
        return toml::parse(document);
    } catch (const toml::parse_error& error) {
        std::ostringstream what;
        what << error;
        ADD_FAILURE() << "not a TOML document: " << what.str() << "\n" << document;
        // Parsing failure is recorded and an empty table returned, so the caller goes on and its
        // lookups yield placeholders instead of an exception ending the test.
        return {};
    }
}

// A key that is missing or not text gives "<missing>", which tells it apart from a value that is
// really empty.
std::string endpoint_text(const toml::table& config, std::string_view key) {
    return config["endpoint"][key].value<std::string>().value_or("<missing>");
}

std::vector<std::string> text_array(const toml::node_view<const toml::node>& node) {
    std::vector<std::string> items;
    const toml::array* array = node.as_array();
    // A missing key also ends up here. The recorded failure matters because the empty result would
    // otherwise satisfy tests that expect an empty list.
    if (array == nullptr) {
        ADD_FAILURE() << "not an array";
        return items;
    }
    // An item that is not text keeps its place as a visible marker, so the length of the list
    // still counts.
    for (const auto& item : *array) items.push_back(item.value<std::string>().value_or("<not text>"));
    return items;
}

TEST(TunnelConfig, TypicalServerRendersTheWholeDocument) {
    const std::string expected =
        "loglevel = \"info\"\n"
        "vpn_mode = \"general\"\n"
        "killswitch_enabled = true\n"
        "killswitch_allow_ports = []\n"
        "post_quantum_group_enabled = true\n"
        "exclusions = []\n"
        "dns_upstreams = []\n"
        "\n"
        "[endpoint]\n"
        "hostname = \"de1.example.net\"\n"
        "addresses = [\"203.0.113.10:443\"]\n"
        "has_ipv6 = true\n"
        "username = \"alice\"\n"
        "password = \"s3cret\"\n"
        "client_random = \"\"\n"
        "skip_verification = false\n"
        "certificate = \"\"\n"
        "upstream_protocol = \"http2\"\n"
        "upstream_fallback_protocol = \"\"\n"
        "anti_dpi = false\n"
        "\n"
        "[listener]\n"
        "\n"
        "[listener.tun]\n"
        "bound_if = \"\"\n"
        "included_routes = [\"0.0.0.0/0\", \"2000::/3\"]\n"
        "excluded_routes = [\"0.0.0.0/8\", \"10.0.0.0/8\", \"169.254.0.0/16\", \"172.16.0.0/12\", "
        "\"192.168.0.0/16\", \"224.0.0.0/3\", \"::1/128\", \"fc00::/7\", \"fe80::/10\"]\n"
        "mtu_size = 1280\n"
        "change_system_dns = true\n";
    // Default options with this server give the local routes in excluded_routes, anti_dpi off and
    // the stored protocol. The text is compared before parsing because order and spacing would be
    // lost in a table.
    const std::string document = render_config(typical_server(), ConnectOptions{});
    EXPECT_EQ(document, expected);
    read_back(document);
}

TEST(TunnelConfig, TextValuesSurviveEscaping) {
    Server server = typical_server();
    server.host = "h\"o\\st";
    // The NUL is appended by count, since a string built from a literal would end at it.
    server.username = std::string("al\nice\t\x01\x7F\x1F caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x94\x92") +
                      std::string(1, '\0') + "\b\f\r";
    server.password = "pa\"ss\\word\\\"";
    // Copied unescaped, this address would close the array and start a second loglevel line. It
    // has to come back as one array item, with loglevel still "info".
    server.address = "10.0.0.1:8443\"]\nloglevel = \"trace";

    const std::string document = render_config(server, ConnectOptions{});
    const toml::table config = read_back(document);
    EXPECT_EQ(endpoint_text(config, "hostname"), server.host);
    EXPECT_EQ(endpoint_text(config, "username"), server.username);
    EXPECT_EQ(endpoint_text(config, "password"), server.password);
    EXPECT_EQ(text_array(config["endpoint"]["addresses"]), std::vector<std::string>{server.address});
    EXPECT_EQ(config["loglevel"].value<std::string>(), "info");

    // Upper-case hex for controls without a short escape; UTF-8 copied as it is.
    EXPECT_NE(document.find("username = \"al\\nice\\t\\u0001\\u007F\\u001F caf\xC3\xA9 "), std::string::npos)
        << document;
    EXPECT_NE(document.find("\\u0000\\b\\f\\r\"\n"), std::string::npos) << document;
    EXPECT_NE(document.find("password = \"pa\\\"ss\\\\word\\\\\\\"\"\n"), std::string::npos) << document;
}

TEST(TunnelConfig, IllFormedUtf8BecomesReplacementCharacters) {
    Server server = typical_server();
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    server.username =
        "a\xFF"
        "b";
    server.password = "x\xE2\x82";  // truncated at the end
    server.host = "\xED\xA0\x80";   // surrogate

    // TOML must be valid UTF-8, so broken bytes have to be replaced before the parser sees them;
    // otherwise reading back would fail.
    const toml::table config = read_back(render_config(server, ConnectOptions{}));
    EXPECT_EQ(endpoint_text(config, "username"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(endpoint_text(config, "password"), "x\xEF\xBF\xBD");
    // Each of the three surrogate bytes gets its own mark, whereas the truncated pair in the
    // password shares one.
    EXPECT_EQ(endpoint_text(config, "hostname"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TunnelConfig, ProtocolAndSmartRoutingCombinations) {
    struct Case {
        std::string protocol;
        bool smart_routing;
        std::string upstream;
        std::vector<std::string> excluded;
    };
    // The protocol is named differently on the two sides: quic is rendered as http3. Smart routing
    // switches excluded_routes between the full local list and an empty one, independently of the
    // protocol.
    const Case cases[] = {
        {"quic", true, "http3", local_routes},
        {"quic", false, "http3", {}},
        {"http2", true, "http2", local_routes},
        {"http2", false, "http2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol + (c.smart_routing ? " smart" : " plain"));
        Server server = typical_server();
        server.smart_routing = !c.smart_routing;  // the server's own choice plays no part
        const ConnectOptions options{.anti_dpi = false, .smart_routing = c.smart_routing, .protocol = c.protocol};
        const toml::table config = read_back(render_config(server, options));
        EXPECT_EQ(endpoint_text(config, "upstream_protocol"), c.upstream);
        EXPECT_EQ(text_array(config["listener"]["tun"]["excluded_routes"]), c.excluded);
        EXPECT_EQ(text_array(config["exclusions"]), std::vector<std::string>{});
        EXPECT_EQ(text_array(config["listener"]["tun"]["included_routes"]),
                  (std::vector<std::string>{"0.0.0.0/0", "2000::/3"}));
    }
}

TEST(TunnelConfig, RequestProtocolWinsEvenWhenEmpty) {
    struct Case {
        std::optional<std::string> requested;
        std::string stored;
        std::string upstream;
    };
    // A requested protocol replaces the stored one as soon as it is present, and is then
    // normalised: "" over "quic" gives http2, since an empty request does not fall back. "http3"
    // is only the rendered name, so requesting it also gives http2. Without a request the stored
    // "QUIC " is trimmed and becomes http3.
    const Case cases[] = {
        {std::nullopt, "QUIC ", "http3"}, {std::nullopt, "http2", "http2"},
        {std::nullopt, "", "http2"},      {"", "quic", "http2"},
        {"Quic", "http2", "http3"},       {"http3", "quic", "http2"},
        {"udp", "quic", "http2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.value_or("<none>") + " over " + c.stored);
        Server server = typical_server();
        server.protocol = c.stored;
        const ConnectOptions options{.anti_dpi = false, .smart_routing = true, .protocol = c.requested};
        EXPECT_EQ(endpoint_text(read_back(render_config(server, options)), "upstream_protocol"), c.upstream);
    }
}

TEST(TunnelConfig, AntiDpiWhenEitherSideAsksForIt) {
    struct Case {
        std::optional<bool> stored;
        bool requested;
        bool expected;
    };
    // The two settings are combined with a logical or, where an absent stored value counts as
    // false. A request can therefore switch the feature on but not off: stored true with requested
    // false still renders true.
    const Case cases[] = {
        {true, false, true}, {std::nullopt, true, true},   {false, true, true},
        {true, true, true},  {std::nullopt, false, false}, {false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << (c.stored ? (*c.stored ? "true" : "false") : "absent")
                                        << ", requested " << c.requested);
        Server server = typical_server();
        server.anti_dpi = c.stored;
        const ConnectOptions options{.anti_dpi = c.requested, .smart_routing = true, .protocol = std::nullopt};
        const toml::table config = read_back(render_config(server, options));
        // The lookup returns an optional, so a missing key fails the comparison even when false is
        // expected.
        EXPECT_EQ(config["endpoint"]["anti_dpi"].value<bool>(), c.expected);
    }
}

TEST(TunnelConfig, EveryAddressCarriesAPort) {
    struct Case {
        std::string stored;
        std::string rendered;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1:443"},
        {"10.0.0.1:8443", "10.0.0.1:8443"},
        {"host.example", "host.example:443"},
        {"fe80::1", "[fe80::1]:443"},
        {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
    };
    for (const auto& c : cases) {
        Server server = typical_server();
        server.address = c.stored;
        const toml::table config = read_back(render_config(server, ConnectOptions{}));
        // Comparing with a one-item vector also proves that the address is not rendered twice, for
        // instance with and without its port.
        EXPECT_EQ(text_array(config["endpoint"]["addresses"]), std::vector<std::string>{c.rendered}) << c.stored;
    }
}

}  // namespace
}  // namespace zarn
