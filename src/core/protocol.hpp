#pragma once
// The records that cross the daemon's local socket, and their one-line JSON form.
// One connection carries one exchange: a request line from the client, a reply line
// from the daemon, then the daemon closes; a "watch" request instead gets a stream of
// status lines until either side closes. docs/protocol.md describes the wire form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace zarn {

enum class ConnectMode { fastest, stable, secure, manual };

// The one list of modes and their wire names, in the order they are offered to users.
struct ConnectModeName {
    ConnectMode mode;
    std::string_view name;
};
inline constexpr std::array<ConnectModeName, 4> connect_modes{{
    {ConnectMode::fastest, "fastest"},
    {ConnectMode::stable, "stable"},
    {ConnectMode::secure, "secure"},
    {ConnectMode::manual, "manual"},
}};
// The mode a client asks for when the user names none.
inline constexpr ConnectMode default_connect_mode = ConnectMode::fastest;

std::string_view to_string(ConnectMode mode);
std::optional<ConnectMode> connect_mode_from_string(std::string_view text);

struct ConnectOptions {
    bool anti_dpi = false;
    bool smart_routing = true;
    std::optional<std::string> protocol;  // carried as given; normalised when rendered
    bool kill_switch = false;             // our firewall blocks all but the tunnel until the user disconnects
    bool reconnect = false;               // a client that ends by itself is started again

    bool operator==(const ConnectOptions&) const = default;
};

// The kill switch as the status reports it: no rules of ours ("off"), rules and a running
// tunnel client ("on"), rules and no client, so only the tunnel's own needs leave ("blocking").
namespace kill_switch_states {
inline constexpr std::string_view off = "off";
inline constexpr std::string_view on = "on";
inline constexpr std::string_view blocking = "blocking";
}  // namespace kill_switch_states

// Whether the tunnel carries anything: not known (no client, no device yet, nothing to
// probe), packets came back after the last ones went in or a probe was answered
// ("flowing"), or the last round of probes went unanswered ("stalled").
namespace traffic_states {
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view flowing = "flowing";
inline constexpr std::string_view stalled = "stalled";
}  // namespace traffic_states

// Where the machine's DNS queries go: all into the tunnel or nowhere ("tunnel"), some
// names to a resolver beside it ("exposed"), or not known (not connected, or the
// system resolver is not the one zarnd can read).
namespace dns_states {
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view tunnel = "tunnel";
inline constexpr std::string_view exposed = "exposed";
}  // namespace dns_states

struct ConnectionStatus {
    std::string state;
    std::optional<std::string> active_server;
    std::optional<ConnectMode> mode;
    bool trusted = false;
    std::uint8_t protection_score = 0;
    std::string message;
    std::uint64_t updated_at = 0;
    // One of kill_switch_states; a daemon that predates it is read as "off".
    std::string kill_switch = "off";
    // One of traffic_states and one of dns_states; a daemon that predates them is read as "unknown".
    std::string traffic = "unknown";
    std::string dns = "unknown";

    // The status at daemon start and after a disconnect.
    static ConnectionStatus initial(std::uint64_t now);

    bool operator==(const ConnectionStatus&) const = default;
};

struct Diagnostics {
    ConnectionStatus status;
    std::string state_dir;
    std::string socket_path;
    std::string trusttunnel_client;
    bool trusttunnel_client_exists = false;
    std::uint64_t server_count = 0;
    std::optional<std::string> active_server;
    bool active_server_trusted = false;
    bool config_exists = false;
    bool process_running = false;
    std::string catalog_url;
    // The links and names whose queries can reach a resolver beside the tunnel, one line
    // each ("wlan0: fritz.box via 192.168.178.1"); empty unless the status's `dns` is "exposed".
    std::vector<std::string> dns_exposed;

    bool operator==(const Diagnostics&) const = default;
};

// One stored server as clients see it: never its credentials or its access link.
struct ServerView {
    std::string name;
    std::string host;
    std::string address;
    std::string protocol;
    bool has_credentials = false;
    bool trusted = false;
    std::uint8_t protection_score = 0;
    std::optional<std::string> expires_at;
    std::optional<std::string> subscription_id;
    std::optional<std::string> user_id;

    bool operator==(const ServerView&) const = default;
};

// A process that runs outside the VPN: its own sockets (and those of the processes it
// starts) leave beside the tunnel.
struct ExcludedApp {
    std::uint64_t pid = 0;
    std::string name;  // the command name the kernel keeps (15 bytes at most)
    std::uint64_t uid = 0;
    bool operator==(const ExcludedApp&) const = default;
};

namespace request {
struct Import {
    static constexpr std::string_view type = "import";
    std::string link;
    bool operator==(const Import&) const = default;
};
struct SyncCatalog {
    static constexpr std::string_view type = "sync_catalog";
    bool operator==(const SyncCatalog&) const = default;
};
struct SelectServer {
    static constexpr std::string_view type = "select_server";
    std::uint64_t index = 0;
    bool operator==(const SelectServer&) const = default;
};
struct Servers {
    static constexpr std::string_view type = "servers";
    bool operator==(const Servers&) const = default;
};
struct Connect {
    static constexpr std::string_view type = "connect";
    ConnectMode mode = default_connect_mode;
    ConnectOptions options;
    bool operator==(const Connect&) const = default;
};
struct Disconnect {
    static constexpr std::string_view type = "disconnect";
    bool operator==(const Disconnect&) const = default;
};
struct Status {
    static constexpr std::string_view type = "status";
    bool operator==(const Status&) const = default;
};
struct Diagnostics {
    static constexpr std::string_view type = "diagnostics";
    bool operator==(const Diagnostics&) const = default;
};
// Keeps the connection open: the status now, then again at every change (WatchUpdate).
struct Watch {
    static constexpr std::string_view type = "watch";
    bool operator==(const Watch&) const = default;
};
// Moves process `pid`, and the processes it starts from then on, outside the VPN.
// Allowed for root, or for the user that owns the process.
struct Exclude {
    static constexpr std::string_view type = "exclude";
    std::uint64_t pid = 0;
    bool operator==(const Exclude&) const = default;
};
// The processes outside the VPN now running: the caller's own, or all of them for root.
struct Excluded {
    static constexpr std::string_view type = "excluded";
    bool operator==(const Excluded&) const = default;
};
}  // namespace request

using IpcRequest = std::variant<request::Import, request::SyncCatalog, request::SelectServer, request::Servers,
                                request::Connect, request::Disconnect, request::Status, request::Diagnostics,
                                request::Watch, request::Exclude, request::Excluded>;

namespace response {
struct Ok {
    static constexpr std::string_view type = "ok";
    std::string message;
    bool operator==(const Ok&) const = default;
};
struct Servers {
    static constexpr std::string_view type = "servers";
    std::optional<std::uint64_t> active;  // as stored, not checked against the list
    std::vector<ServerView> servers;
    bool operator==(const Servers&) const = default;
};
struct Status {
    static constexpr std::string_view type = "status";
    ConnectionStatus status;  // its members sit directly in the reply object
    bool operator==(const Status&) const = default;
};
struct Diagnostics {
    static constexpr std::string_view type = "diagnostics";
    zarn::Diagnostics diagnostics;  // its members sit directly in the reply object
    bool operator==(const Diagnostics&) const = default;
};
struct Excluded {
    static constexpr std::string_view type = "excluded";
    std::vector<ExcludedApp> apps;
    // Why an "exclude" would be refused now (no cgroup2, the administrator's switch); none
    // while it would be taken.
    std::optional<std::string> unavailable;
    bool operator==(const Excluded&) const = default;
};
struct Error {
    static constexpr std::string_view type = "error";
    std::string message;
    bool operator==(const Error&) const = default;
};
}  // namespace response

using IpcResponse = std::variant<response::Ok, response::Servers, response::Status, response::Diagnostics,
                                 response::Excluded, response::Error>;

// One line of a watch stream: a complete "status" reply with two members written last.
// `seq` counts the daemon's changes, so it grows by one from line to line unless the
// watcher was too slow to be sent every state; `servers_revision` grows whenever the
// stored server list changes.
struct WatchUpdate {
    ConnectionStatus status;
    std::uint64_t seq = 0;
    std::uint64_t servers_revision = 0;

    bool operator==(const WatchUpdate&) const = default;
};

// Compact JSON, one line, no line feed.
std::string encode_request(const IpcRequest& request);
std::string encode_response(const IpcResponse& response);
// Two-space indented JSON, as the control CLI prints replies.
std::string encode_response_indented(const IpcResponse& response);

std::string encode_watch_update(const WatchUpdate& update);
std::string encode_watch_update_indented(const WatchUpdate& update);

// Strict reading of one record from JSON text (already trimmed).
Result<IpcRequest> parse_request(std::string_view json);
Result<IpcResponse> parse_response(std::string_view json);
// A line of a watch stream: a "status" reply with `seq` and `servers_revision`, or the
// "error" reply that refuses the watch.
Result<std::variant<WatchUpdate, response::Error>> parse_watch_line(std::string_view json);

}  // namespace zarn
