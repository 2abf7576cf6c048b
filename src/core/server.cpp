/*
 * Turns server records into JSON and back, and builds such records from remote list entries or
 * from separate parts. The stored file is parsed straight into Server records, while a remote list
 * yields RemoteServer entries that become a Server through into_server, which may refuse them.
 * Both builders finish in with_texts_cut; parsing the stored file does not pass through it. The
 * remaining functions derive a key, a connect address, a protocol name or a score from the values
 * they are given and leave the record unchanged.
 */
#include "core/server.hpp"

#include "core/build_settings.hpp"
#include "core/ip_literal.hpp"
#include "core/json_list_reader.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace zarn {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The key names here must stay equal to those in server_members: a missing member is no error on
// reading, so a name changed on one side alone would silently lose that value at the next load.
void write(json::Writer& out, const Server& server) {
    out.begin_object();
    out.key("name"), out.text(server.name);
    out.key("host"), out.text(server.host);
    out.key("address"), out.text(server.address);
    out.key("username"), out.text(server.username);
    out.key("password"), out.text(server.password);
    out.key("protocol"), out.text(server.protocol);
    out.key("smart_routing"), out.optional_boolean(server.smart_routing);
    out.key("anti_dpi"), out.optional_boolean(server.anti_dpi);
    out.key("tt_link"), out.optional_text(server.tt_link);
    out.key("expires_at"), out.optional_text(server.expires_at);
    out.key("subscription_id"), out.optional_text(server.subscription_id);
    out.key("user_id"), out.optional_text(server.user_id);
    out.end_object();
}

// How each member is read: straight from the parser into the record. A missing member
// keeps the record's default; only a wrong type fails.
template <auto Field>
void store_text(Server& server, json::Scalar& value, std::string_view name) {
    server.*Field = json::take_text(value, name);
}
// Record is a parameter because Server and RemoteServer share this reader; the field pointer is a
// template argument, so each table row gets a plain function of its own.
template <auto Field, typename Record>
void store_optional_text(Record& record, json::Scalar& value, std::string_view name) {
    record.*Field = json::take_optional_text(value, name);
}
template <auto Field, typename Record>
void store_optional_boolean(Record& record, json::Scalar& value, std::string_view name) {
    record.*Field = json::take_optional_boolean(value, name);
}

constexpr json::Member<Server> server_members[] = {
    {"name", store_text<&Server::name>},
    {"host", store_text<&Server::host>},
    {"address", store_text<&Server::address>},
    {"username", store_text<&Server::username>},
    {"password", store_text<&Server::password>},
    {"protocol", store_text<&Server::protocol>},
    {"smart_routing", store_optional_boolean<&Server::smart_routing, Server>},
    {"anti_dpi", store_optional_boolean<&Server::anti_dpi, Server>},
    {"tt_link", store_optional_text<&Server::tt_link, Server>},
    {"expires_at", store_optional_text<&Server::expires_at, Server>},
    {"subscription_id", store_optional_text<&Server::subscription_id, Server>},
    {"user_id", store_optional_text<&Server::user_id, Server>},
};

// Holds just the scalar member beside the list; the "servers" array is bound separately, by the
// layout in parse_servers_file.
constexpr json::Member<ServersFile> servers_file_members[] = {
    {"active", [](ServersFile& file, json::Scalar& value,
                  std::string_view name) { file.active = json::take_optional_u64(value, name); }},
};

// Every field is read as optional, even host and address, so that one incomplete entry does not
// fail the whole document; into_server decides afterwards whether the entry is usable. The link,
// expiry and id members of a stored server are not taken from a remote list.
constexpr json::Member<RemoteServer> remote_server_members[] = {
    {"name", store_optional_text<&RemoteServer::name, RemoteServer>},
    {"host", store_optional_text<&RemoteServer::host, RemoteServer>},
    {"address", store_optional_text<&RemoteServer::address, RemoteServer>},
    {"username", store_optional_text<&RemoteServer::username, RemoteServer>},
    {"password", store_optional_text<&RemoteServer::password, RemoteServer>},
    {"protocol", store_optional_text<&RemoteServer::protocol, RemoteServer>},
    {"smart_routing", store_optional_boolean<&RemoteServer::smart_routing, RemoteServer>},
    {"anti_dpi", store_optional_boolean<&RemoteServer::anti_dpi, RemoteServer>},
};

}  // namespace

std::string server_key(const Server& server) {
    std::string key = to_lower_full(trim_unicode_space(server.host));
    key += '|';
    key += to_lower_full(trim_unicode_space(server.address));
    return key;
}

// Both values must hold something other than white space, so a password of blanks counts as none.
// The trimming is for this test alone.
bool has_credentials(const Server& server) {
    return !trim_unicode_space(server.username).empty() && !trim_unicode_space(server.password).empty();
}

bool is_trusted_zarn_server(const Server& server) {
    constexpr std::string_view domain = build_settings::trusted_endpoint_domain;
    constexpr std::string_view address = build_settings::trusted_endpoint_address;
    if (equals_ignoring_ascii_case(server.host, domain)) return true;
    if (equals_ignoring_ascii_case(server.name, domain)) return true;
    const std::string_view given = server.address;
    return given == address || (given.starts_with(address) && given.substr(address.size()).starts_with(':'));
}

std::uint8_t protection_score(const Server& server) { return is_trusted_zarn_server(server) ? 98 : 25; }

// The tunnel client drops an address without a port, so every form gets one: a bare
// IPv6 literal is bracketed, "[v6]" and plain hosts get ":443", anything else with a
// colon already names its port.
std::string connect_address(const Server& server) {
    const std::string& address = server.address;
    // The order of these tests matters. "2001:db8::1" and "[2001:db8::1]" both contain colons, so
    // they must be caught before the colon test, which would return them without a port.
    // "[2001:db8::1]:8443" does not end in ']' and so reaches that test and stays as it is.
    if (is_ipv6_literal(address)) return "[" + address + "]:443";
    if (address.starts_with('[') && address.ends_with(']')) return address + ":443";
    if (address.find(':') != std::string::npos) return address;
    return address + ":443";
}

std::string_view default_protocol() { return "http2"; }

// Everything but "quic", in any ASCII case and with blanks around it, becomes "http2", including
// empty and unknown text; there is no failure to handle.
std::string normalize_protocol(std::string_view protocol) {
    const std::string_view trimmed = trim_unicode_space(protocol);
    return equals_ignoring_ascii_case(trimmed, "quic") ? "quic" : "http2";
}

namespace {

// Cuts in place: utf8_prefix yields a leading part of the same text, so its size is all that
// resize needs.
void cut_to_size(std::string& text) { text.resize(utf8_prefix(text, max_server_text).size()); }
void cut_to_size(std::optional<std::string>& text) {
    if (text) cut_to_size(*text);
}

// Credentials stay whole: they must reach the server as given, and are never shown.
Server with_texts_cut(Server server) {
    cut_to_size(server.name);
    cut_to_size(server.host);
    cut_to_size(server.address);
    cut_to_size(server.protocol);
    cut_to_size(server.expires_at);
    cut_to_size(server.subscription_id);
    cut_to_size(server.user_id);
    return server;
}

}  // namespace

// Consumes the entry, since its strings are moved out. Host and address must be non-empty after
// trimming, and the trimmed forms are stored. An absent name falls back to the host and an absent
// protocol to the default, but values that are present are kept even when empty. The name
// initialiser copies the host before the next one moves it, so these two must keep their order.
std::optional<Server> RemoteServer::into_server() && {
    if (!host || !address) return std::nullopt;
    std::string trimmed_host(trim_unicode_space(*host));
    std::string trimmed_address(trim_unicode_space(*address));
    if (trimmed_host.empty() || trimmed_address.empty()) return std::nullopt;
    Server server{
        .name = name ? std::move(*name) : trimmed_host,
        .host = std::move(trimmed_host),
        .address = std::move(trimmed_address),
        .username = std::move(username).value_or(""),
        .password = std::move(password).value_or(""),
        .protocol = protocol ? std::move(*protocol) : std::string(default_protocol()),
        .smart_routing = smart_routing,
        .anti_dpi = anti_dpi,
        .tt_link = std::nullopt,
        .expires_at = std::nullopt,
        .subscription_id = std::nullopt,
        .user_id = std::nullopt,
    };
    return with_texts_cut(std::move(server));
}

// Unlike into_server this does not trim, so a host of blanks passes the check and is stored as
// given. The name is always a copy of the host, made before the host is moved.
std::optional<Server> server_from_parts(std::string host, std::string address, std::string username,
                                        std::string password, std::optional<std::string> expires_at,
                                        std::optional<std::string> subscription_id,
                                        std::optional<std::string> user_id) {
    if (host.empty() || address.empty()) return std::nullopt;
    Server server{
        .name = host,
        .host = std::move(host),
        .address = std::move(address),
        .username = std::move(username),
        .password = std::move(password),
        .protocol = std::string(default_protocol()),
        .smart_routing = true,
        .anti_dpi = false,
        .tt_link = std::nullopt,
        .expires_at = std::move(expires_at),
        .subscription_id = std::move(subscription_id),
        .user_id = std::move(user_id),
    };
    return with_texts_cut(std::move(server));
}

std::string encode_servers_file(const ServersFile& file) {
    json::Writer out(2, 512 * (file.servers.size() + 1));
    out.begin_object();
    out.key("active"), out.optional_number(file.active);
    out.key("servers");
    out.begin_array();
    for (const Server& server : file.servers) write(out, server);
    out.end_array();
    out.end_object();
    return out.take();
}

Result<ServersFile> parse_servers_file(std::string_view text) {
    static constexpr json::ListLayout<ServersFile, Server> layout{servers_file_members, "servers",
                                                                  &ServersFile::servers, server_members};
    return json::read_list_document(text, layout);
}

// The empty member table means that no scalar beside the list, such as "active", is stored from a
// remote document.
Result<RemoteServersFile> parse_remote_servers_file(std::string_view text) {
    static constexpr json::ListLayout<RemoteServersFile, RemoteServer> layout{
        {}, "servers", &RemoteServersFile::servers, remote_server_members};
    return json::read_list_document(text, layout);
}

}  // namespace zarn
