#include "server.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "json_read.hpp"
#include "text.hpp"
#include "unicode_case.hpp"

namespace zarn {
namespace {

using json::Json;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_ipv6_literal(const std::string& text) {
    in6_addr parsed{};
    return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

Json to_json(const Server& server) {
    Json out = Json::object();
    out["name"] = server.name;
    out["host"] = server.host;
    out["address"] = server.address;
    out["username"] = server.username;
    out["password"] = server.password;
    out["protocol"] = server.protocol;
    out["smart_routing"] = json::optional_json(server.smart_routing);
    out["anti_dpi"] = json::optional_json(server.anti_dpi);
    out["tt_link"] = json::optional_json(server.tt_link);
    out["expires_at"] = json::optional_json(server.expires_at);
    out["subscription_id"] = json::optional_json(server.subscription_id);
    out["user_id"] = json::optional_json(server.user_id);
    return out;
}

// Every member may be missing and takes its default; only a wrong type fails.
Server read_server(const Json& value) {
    const json::Fields fields(value);
    return Server{
        .name = fields.text_or("name", ""),
        .host = fields.text_or("host", ""),
        .address = fields.text_or("address", ""),
        .username = fields.text_or("username", ""),
        .password = fields.text_or("password", ""),
        .protocol = fields.text_or("protocol", default_protocol()),
        .smart_routing = fields.optional_boolean("smart_routing"),
        .anti_dpi = fields.optional_boolean("anti_dpi"),
        .tt_link = fields.optional_text("tt_link"),
        .expires_at = fields.optional_text("expires_at"),
        .subscription_id = fields.optional_text("subscription_id"),
        .user_id = fields.optional_text("user_id"),
    };
}

RemoteServer read_remote_server(const Json& value) {
    const json::Fields fields(value);
    return RemoteServer{
        .name = fields.optional_text("name"),
        .host = fields.optional_text("host"),
        .address = fields.optional_text("address"),
        .username = fields.optional_text("username"),
        .password = fields.optional_text("password"),
        .protocol = fields.optional_text("protocol"),
        .smart_routing = fields.optional_boolean("smart_routing"),
        .anti_dpi = fields.optional_boolean("anti_dpi"),
    };
}

const Json& array_member(const json::Fields& fields, std::string_view name) {
    const Json& value = fields.required(name);
    if (!value.is_array()) throw json::ReadError(fmt::format("invalid type for field `{}`: expected an array", name));
    return value;
}

}  // namespace

std::string server_key(const Server& server) {
    std::string key = to_lower_full(trim_unicode_space(server.host));
    key += '|';
    key += to_lower_full(trim_unicode_space(server.address));
    return key;
}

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
    if (is_ipv6_literal(address)) return "[" + address + "]:443";
    if (address.starts_with('[') && address.ends_with(']')) return address + ":443";
    if (address.find(':') != std::string::npos) return address;
    return address + ":443";
}

std::string_view default_protocol() { return "http2"; }

std::string normalize_protocol(std::string_view protocol) {
    const std::string_view trimmed = trim_unicode_space(protocol);
    return equals_ignoring_ascii_case(trimmed, "quic") ? "quic" : "http2";
}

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
    return server;
}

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
    return server;
}

std::string encode_servers_file(const ServersFile& file) {
    Json out = Json::object();
    out["active"] = json::optional_json(file.active);
    Json servers = Json::array();
    for (const Server& server : file.servers) servers.push_back(to_json(server));
    out["servers"] = std::move(servers);
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<ServersFile> parse_servers_file(std::string_view text) {
    return json::read_document(text, [](const Json& document) {
        const json::Fields fields(document);
        ServersFile file;
        file.active = fields.optional_u64("active");
        for (const Json& server : array_member(fields, "servers")) file.servers.push_back(read_server(server));
        return file;
    });
}

Result<RemoteServersFile> parse_remote_servers_file(std::string_view text) {
    return json::read_document(text, [](const Json& document) {
        const json::Fields fields(document);
        RemoteServersFile file;
        for (const Json& entry : array_member(fields, "servers")) file.servers.push_back(read_remote_server(entry));
        return file;
    });
}

}  // namespace zarn
