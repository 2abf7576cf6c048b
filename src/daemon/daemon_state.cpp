/*
 * Builds the daemon's shared parts once and ties them together in one DaemonState. The kill switch
 * and the exclusion are made ahead of the rest because they need the state directory's path, and
 * the same event log goes both to the catalog syncer and into the state itself.
 */
#include "daemon/daemon_state.hpp"

#include <unistd.h>

#include "core/clock.hpp"
#include "daemon/exclusion/scope_start.hpp"

namespace zarn {

// File calls are short; catalog downloads have a thread of their own.
constexpr std::size_t blocking_threads = 4;

DaemonState DaemonState::create(RuntimeOptions options, CatalogSettings catalog, std::shared_ptr<EventLog> events) {
    // The table names the state directory, so a later start knows a leftover as its own.
    auto kill_switch = std::make_shared<KillSwitch>(options.state_dir.string());
    // Has to stay above the return: the first initializer there moves `options` away, and its
    // state_dir would no longer hold the path.
    auto exclusion =
        std::make_shared<Exclusion>(ExclusionSettings::from(process_environment), options.state_dir.string(),
                                    ::getpid(), systemd_manages_this_machine());
    // Initializers run in the order written, which is the order of the members. `events` is copied
    // in both places that use it, since a move into the syncer would leave the state's own pointer
    // empty.
    return DaemonState{
        .options = std::move(options),
        .child = std::make_shared<Guarded<ChildSlot>>(ChildSlot{}),
        .status = std::make_shared<StatusBoard>(ConnectionStatus::initial(unix_now())),
        .blocking = std::make_shared<asio::thread_pool>(blocking_threads),
        .store_lock = std::make_shared<AsyncMutex>(),
        .tunnel_lock = std::make_shared<AsyncMutex>(),
        .connect_stops = std::make_shared<StopRounds>(),
        .stopping = std::make_shared<std::atomic<bool>>(false),
        .catalog = std::make_shared<const CatalogSettings>(std::move(catalog)),
        .catalog_syncer = std::make_shared<CatalogSyncer>(events),
        .events = events,
        .kill_switch = std::move(kill_switch),
        .resolved_names = std::make_shared<ResolvedNames>(),
        .reconnects = std::make_shared<ReconnectSchedule>(ReconnectSchedule::base_from_env()),
        .supervisors = std::make_shared<TaskCount>(),
        .tunnel_checks = std::make_shared<const TunnelCheckSettings>(TunnelCheckSettings::from(process_environment)),
        .dns_findings = std::make_shared<DnsFindings>(),
        .exclusion = std::move(exclusion),
    };
}

}  // namespace zarn
