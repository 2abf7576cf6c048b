#pragma once
// The GUI's one gateway to the outside: the daemon over its local socket, the latency
// probe of a server, the machine's public IP address and the daemon's journal. Every
// outcome is a typed value or one error text that the GUI shows as it stands.
//
// Every call blocks the thread that makes it, so the GUI only calls it from its
// background lanes (background_lane.hpp), never from the thread that draws. The
// controller may be called from several lanes at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol.hpp"
#include "ui/gateways/outcome.hpp"

namespace zarn::ui {

// A "servers" reply: the list in the daemon's order and its active index as stored.
struct ServerList {
    std::optional<std::uint64_t> active_index;
    std::vector<ServerView> servers;
};

class ZarnController {
public:
    // The socket path as every client resolves it (RuntimeOptions::from_env, no overrides).
    ZarnController();
    explicit ZarnController(std::filesystem::path socket_path);
    ~ZarnController();
    ZarnController(const ZarnController&) = delete;
    ZarnController& operator=(const ZarnController&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }

    // One exchange. A failed exchange gives its top-level message only; an "error" reply
    // gives its message. Any other reply is returned.
    Outcome<IpcResponse> request(const IpcRequest& request);

    Outcome<ConnectionStatus> status();
    Outcome<ServerList> servers();
    Outcome<Diagnostics> diagnostics();
    // The caller's processes outside the VPN now running, and why an exclusion would be
    // refused now, if it would.
    Outcome<response::Excluded> excluded();
    // The message of an "ok" reply, or the message of a returned status.
    Outcome<std::string> connect(ConnectMode mode, ConnectOptions options);
    Outcome<std::string> disconnect();
    Outcome<std::string> sync_servers();
    // The link is sent exactly as given.
    Outcome<std::string> import_access(std::string link);
    Outcome<std::string> select_server(std::uint64_t index);

    // How long a TCP connection to the server took to open (bounded by 1.2 s).
    Outcome<std::chrono::nanoseconds> measure_latency(const ServerView& server);
    // The address the public-IP echo service sees, trimmed (bounded by 8 s).
    Outcome<std::string> public_ip();
    // The daemon unit's last 120 journal lines, oldest first, each redacted.
    Outcome<std::vector<std::string>> daemon_logs();

private:
    // Each exchange runs on an I/O loop of its own (send_request_blocking): calls from
    // several threads share nothing, so they need no lock and never wait on each other.
    std::filesystem::path socket_path_;
};

}  // namespace zarn::ui
