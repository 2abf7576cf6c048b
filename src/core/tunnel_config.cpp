/*
 * Builds a TOML document by appending fixed blocks and filled-in lines in a set order. The order
 * matters because a TOML key belongs to the table header last written: `head` ends by opening
 * [endpoint], and `listener` ends inside [listener.tun], where the route and `tail` lines then
 * land. Texts taken from the server are quoted and escaped, so a quotation mark or line feed in a
 * password stays inside its string.
 */
#include "core/tunnel_config.hpp"

#include <string_view>

#include "core/text.hpp"

namespace zarn {
namespace {

constexpr std::string_view head =
    "loglevel = \"info\"\n"
    "vpn_mode = \"general\"\n"
    "killswitch_enabled = true\n"
    "killswitch_allow_ports = []\n"
    "post_quantum_group_enabled = true\n"
    "exclusions = []\n"
    "dns_upstreams = []\n"
    "\n"
    "[endpoint]\n";

constexpr std::string_view listener =
    "\n"
    "[listener]\n"
    "\n"
    "[listener.tun]\n"
    "bound_if = \"\"\n"
    "included_routes = [\"0.0.0.0/0\", \"2000::/3\"]\n";

constexpr std::string_view local_routes =
    "[\"0.0.0.0/8\", \"10.0.0.0/8\", \"169.254.0.0/16\", \"172.16.0.0/12\", \"192.168.0.0/16\", "
    "\"224.0.0.0/3\", \"::1/128\", \"fc00::/7\", \"fe80::/10\"]";

constexpr std::string_view tail =
    "mtu_size = 1280\n"
    "change_system_dns = true\n";

// `key` is written as it stands, so it must be a valid bare TOML key; only `text` is escaped.
void append_text_line(std::string& out, std::string_view key, std::string_view text) {
    out += key;
    out += " = ";
    append_quoted(out, text, toml_quoting);
    out += '\n';
}

}  // namespace

std::string render_config(const Server& server, const ConnectOptions& options) {
    const std::string address = connect_address(server);
    // A protocol in the options wins over the stored one.
    const std::string protocol = normalize_protocol(options.protocol ? *options.protocol : server.protocol);
    // The tunnel client names QUIC transport "http3" and refuses "quic".
    const std::string_view upstream = protocol == "quic" ? "http3" : "http2";
    // Either side can switch this on, but a false option does not override a stored true.
    const bool anti_dpi = options.anti_dpi || server.anti_dpi.value_or(false);

    std::string out;
    // 400 covers the fixed lines between the blocks and a few escapes: one allocation as a rule.
    out.reserve(head.size() + listener.size() + local_routes.size() + tail.size() + 400 + server.host.size() +
                address.size() + server.username.size() + server.password.size());
    out += head;
    append_text_line(out, "hostname", server.host);
    out += "addresses = [";
    append_quoted(out, address, toml_quoting);
    out +=
        "]\n"
        "has_ipv6 = true\n";
    append_text_line(out, "username", server.username);
    append_text_line(out, "password", server.password);
    out +=
        "client_random = \"\"\n"
        "skip_verification = false\n"
        "certificate = \"\"\n";
    append_text_line(out, "upstream_protocol", upstream);
    out += "upstream_fallback_protocol = \"\"\n";
    out += anti_dpi ? "anti_dpi = true\n" : "anti_dpi = false\n";
    out += listener;
    out += "excluded_routes = ";
    out += options.smart_routing ? local_routes : std::string_view("[]");
    out += '\n';
    out += tail;
    return out;
}

}  // namespace zarn
