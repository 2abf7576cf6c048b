#pragma once
// The daemon's state: its resolved options, the slot of the one tunnel client process,
// the live connection status, the pool for blocking calls, the lock of the server
// store, the lock that takes connects and disconnects one at a time, what stops the
// connects a disconnect overtakes, the stop flag, the catalog settings, the catalog
// downloads, the event log, the kill switch, automatic recovery and apps outside the VPN. The socket server holds one;
// a handler that outlives its request keeps a copy, and the copies share all but the options. The slot and the status
// each sit behind their own lock; whoever needs both takes `child` first, then `status`.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/runtime_options.hpp"
#include "daemon/async/async_mutex.hpp"
#include "daemon/async/stop_signal.hpp"
#include "daemon/async/task_count.hpp"
#include "daemon/caller.hpp"
#include "daemon/catalog/catalog_settings.hpp"
#include "daemon/catalog/catalog_sync.hpp"
#include "daemon/event_log.hpp"
#include "daemon/exclusion/exclusion.hpp"
#include "daemon/firewall/kill_switch.hpp"
#include "daemon/store/server_store.hpp"
#include "daemon/tunnel/check_settings.hpp"
#include "daemon/tunnel/endpoint_pin.hpp"
#include "daemon/tunnel/reconnect_schedule.hpp"
#include "daemon/watch/status_board.hpp"

namespace zarn {

class ChildProcess;  // the started tunnel client

struct ChildSlot {
    std::shared_ptr<ChildProcess> process;  // empty while no client is held
};

struct DaemonState {
    RuntimeOptions options;
    std::shared_ptr<Guarded<ChildSlot>> child;
    std::shared_ptr<StatusBoard> status;  // with the watch stream it feeds
    std::shared_ptr<asio::thread_pool> blocking;
    std::shared_ptr<AsyncMutex> store_lock;
    std::shared_ptr<AsyncMutex> tunnel_lock;         // held by each connect and disconnect throughout
    std::shared_ptr<StopRounds> connect_stops;       // each connect joins; each disconnect stops those before it
    std::shared_ptr<std::atomic<bool>> stopping;     // set once the daemon is stopping: no new tunnel
    std::shared_ptr<const CatalogSettings> catalog;  // where and how catalog sync fetches
    std::shared_ptr<CatalogSyncer> catalog_syncer;   // downloads off the file pool; shut_down() ends them
    std::shared_ptr<EventLog> events;
    std::shared_ptr<KillSwitch> kill_switch;                   // our firewall table, when the user asked for it
    std::shared_ptr<ResolvedNames> resolved_names;             // servers' names, for reconnects while DNS is blocked
    std::shared_ptr<ReconnectSchedule> reconnects;             // automatic recovery: its backoff and its stop
    std::shared_ptr<TaskCount> supervisors;                    // each started client's, until its output is read
    std::shared_ptr<const TunnelCheckSettings> tunnel_checks;  // whether and where the tunnel checks probe
    std::shared_ptr<DnsFindings> dns_findings;                 // the DNS check's, for diagnostics
    std::shared_ptr<Exclusion> exclusion;                      // apps outside the VPN

    ServerStore store() const { return ServerStore{options.state_dir, blocking, store_lock}; }

    // Starts with an empty slot and the initial status. The state directory is prepared
    // by the caller (see daemon_startup.hpp).
    static DaemonState create(RuntimeOptions options, CatalogSettings catalog,
                              std::shared_ptr<EventLog> events = EventLog::off());

    // Runs the request's handler; a failure becomes an "error" reply with its top-level message.
    // `client_gone`, when given, is set once the client that asked has hung up: work
    // done only for its reply may stop then. `caller` is who asked, as the socket's
    // peer credentials say. Defined with the dispatch table (handlers/dispatch.cpp).
    asio::awaitable<IpcResponse> handle(IpcRequest request, std::shared_ptr<StopSignal> client_gone = nullptr,
                                        Caller caller = {});
};

}  // namespace zarn
