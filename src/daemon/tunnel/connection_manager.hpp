#pragma once
// Bringing the tunnel up and down: the one place that starts and stops the tunnel
// client. Connects and disconnects run one at a time, so at most one client is ever
// started and held; a disconnect does not wait for the connects before it to finish
// probing, it stops them. Once started, a client is watched for its whole life: whenever it
// exits, its slot empties and the status says so, so no status claims a tunnel that
// is gone.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/async/stop_signal.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/tunnel/child_process.hpp"
#include "daemon/tunnel/startup_check_delay.hpp"

namespace zarn {

// What a started client was asked for: recovery connects again by the same.
struct TunnelSession {
    ConnectMode mode = default_connect_mode;
    ConnectOptions options;
    std::string server_name;
    // The recovery generation when its client started: a user's connect or disconnect
    // since then raises it, and that client's end then starts no recovery.
    std::uint64_t generation = 0;
};

// A user's connect: ends any recovery in progress, then connects as connect_once(); once
// it finds no client running, no client started before it begins a recovery.
asio::awaitable<Result<ConnectionStatus>> connect(DaemonState state, ConnectMode mode, ConnectOptions options,
                                                  std::shared_ptr<StopSignal> client_gone = nullptr);

// Chooses a server, writes config.toml, starts the client and returns the
// "connecting" status it has set. Until it starts the client, it gives up as soon as a
// later disconnect arrives ("connect cancelled by a disconnect request") or
// `client_gone` (when given) is set, leaving no config.toml behind. With the kill
// switch, its rules are in place before the client starts; without it, rules of an
// earlier connect come out first. Recovery's own try: it ends no recovery.
asio::awaitable<Result<ConnectionStatus>> connect_once(DaemonState state, ConnectMode mode, ConnectOptions options,
                                                       std::shared_ptr<StopSignal> client_gone = nullptr);

// Ends any recovery, stops the connects that came before it, then kills the held client
// and waits for it, deletes config.toml, lifts the kill switch, forgets the user's wish
// and returns the initial status it has set. Never fails: rules that refuse to go are reported in the status.
asio::awaitable<ConnectionStatus> disconnect(DaemonState state);

// Brings the tunnel down as disconnect() does, stopping any connect in progress (it
// fails with "zarnd is stopping", as every later one does). For the daemon's own stop.
asio::awaitable<void> stop_tunnel_for_good(DaemonState state);

// Stops the client as stop_tunnel_for_good() does, but keeps the kill switch's rules and
// the user's wish: the daemon ends for a restart (an upgrade, a reboot) and the next
// start connects again with traffic blocked meanwhile.
asio::awaitable<void> stop_tunnel_for_restart(DaemonState state);

// After the start-up delay, turns "connecting" into "connected", but only while
// `process` is the held client and still runs. A client that has exited is left to the
// supervisor, which reports its end with the last error line it printed.
void watch_connect_startup(asio::any_io_executor executor, std::shared_ptr<Guarded<ChildSlot>> child,
                           std::shared_ptr<StatusBoard> status, std::shared_ptr<ChildProcess> process, bool trusted);

// The status after the client ended by itself: "TrustTunnel exited: " and how, then
// "; " and the last error line it printed, when there is one.
ConnectionStatus client_exited_status(const ExitStatus& exit, std::uint64_t now,
                                      const std::optional<std::string>& last_error_line = std::nullopt);

}  // namespace zarn
