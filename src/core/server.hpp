#pragma once
// The server records every program shares: a stored server, an entry of the remote
// catalog and the two documents that hold them, with the small rules applied to a
// server everywhere (identity, credentials, trust, score, probe address, transport).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarn {

struct Server {
    std::string name;
    std::string host;
    std::string address;  // an address, optionally followed by ":" and a port
    std::string username;
    std::string password;  // only ever in owner-only files; never sent to clients
    std::string protocol = "http2";
    std::optional<bool> smart_routing;
    std::optional<bool> anti_dpi;
    std::optional<std::string> tt_link;
    std::optional<std::string> expires_at;
    std::optional<std::string> subscription_id;
    std::optional<std::string> user_id;

    bool operator==(const Server&) const = default;
};

// One entry of the remote catalog; every member may be absent.
struct RemoteServer {
    std::optional<std::string> name;
    std::optional<std::string> host;
    std::optional<std::string> address;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> protocol;
    std::optional<bool> smart_routing;
    std::optional<bool> anti_dpi;

    // The stored form of this entry; nothing when it has no usable host or address.
    std::optional<Server> into_server() &&;

    bool operator==(const RemoteServer&) const = default;
};

struct RemoteServersFile {
    std::vector<RemoteServer> servers;
    bool operator==(const RemoteServersFile&) const = default;
};

// The daemon's stored list. `active` is kept as set and is not guaranteed to be in range.
struct ServersFile {
    std::optional<std::uint64_t> active;
    std::vector<Server> servers;
    bool operator==(const ServersFile&) const = default;
};

// Identity: trimmed, lower-cased host, "|", trimmed, lower-cased address.
std::string server_key(const Server& server);
bool has_credentials(const Server& server);
// One of the suite's own verified endpoints (the build's trusted domain and address).
bool is_trusted_zarn_server(const Server& server);
// 98 for a trusted server, 25 for any other.
std::uint8_t protection_score(const Server& server);
// Where to reach the server: its address with a port, ":443" when it names none.
std::string connect_address(const Server& server);
std::string_view default_protocol();
// "quic" or "http2".
std::string normalize_protocol(std::string_view protocol);

// The most bytes a stored text from outside (a name, a host, an address, a date, an id:
// everything from a link or the catalog but the credentials) may have; longer ones are
// cut there, at a character's end. Far more than any real name, host or address needs,
// and far less than a line of a log or a list can carry.
inline constexpr std::size_t max_server_text = 256;

// The record an access link describes; nothing when `host` or `address` is empty.
std::optional<Server> server_from_parts(std::string host, std::string address, std::string username,
                                        std::string password, std::optional<std::string> expires_at,
                                        std::optional<std::string> subscription_id, std::optional<std::string> user_id);

// servers.json: two-space indented, members in order, absent values as null, no final line feed.
std::string encode_servers_file(const ServersFile& file);
Result<ServersFile> parse_servers_file(std::string_view text);

// The catalog document.
Result<RemoteServersFile> parse_remote_servers_file(std::string_view text);

}  // namespace zarn
