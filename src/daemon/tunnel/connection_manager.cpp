#include "daemon/tunnel/connection_manager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/runtime_options.hpp"
#include "core/server.hpp"
#include "core/text.hpp"
#include "core/tunnel_config.hpp"
#include "daemon/async/blocking.hpp"
#include "daemon/checks/tunnel_device.hpp"
#include "daemon/store/state_files.hpp"
#include "daemon/tunnel/client_output.hpp"
#include "daemon/tunnel/client_record.hpp"
#include "daemon/tunnel/connection_state.hpp"
#include "daemon/tunnel/protection.hpp"
#include "daemon/tunnel/recovery.hpp"
#include "daemon/tunnel/route_selection.hpp"
#include "daemon/tunnel/tunnel_check.hpp"

namespace zarn {
namespace {

// How long an exited client's output may take to reach its end; something the client
// started may hold the pipe open for ever.
constexpr auto client_output_grace = std::chrono::milliseconds(500);

// Why a connect stopped before it started a client: a disconnect came after it (the
// reply, fixed in docs/protocol.md), or its client hung up (only the event log hears).
constexpr std::string_view cancelled_by_disconnect = "connect cancelled by a disconnect request";
constexpr std::string_view abandoned_by_client = "connect abandoned: its client has gone";

ConnectionStatus connecting_status(const Server& server, ConnectMode mode) {
    const bool trusted = is_trusted_zarn_server(server);
    return ConnectionStatus{
        .state = std::string(to_string(ConnectionState::connecting)),
        .active_server = server.name,
        .mode = mode,
        .trusted = trusted,
        .protection_score = protection_score(server),
        .message = trusted ? "Stable route selected" : "External lower-trust route selected",
        .updated_at = unix_now(),
    };
}

// Writes config.toml (it holds the password) as a fresh owner-only file.
Result<void> write_config(const std::filesystem::path& state_dir, const std::string& text) {
    auto dir = open_state_dir(state_dir);
    if (!dir) return fail(dir.error());
    return write_state_file(dir->get(), state_dir, config_file_name, text);
}

// Remembers the started client, so that a later run can stop it should this one die
// first. Best effort: the tunnel is up either way, and a failure here only loses that.
void record_client(const std::filesystem::path& state_dir, pid_t pid) {
    const std::optional<ProcessIdentity> identity = identify_process(pid);
    auto dir = open_existing_dir(state_dir);
    if (identity && dir && *dir)
        (void)write_state_file(dir->get(), state_dir, client_record_name, encode_process_identity(*identity));
}

// Removes what a client that is gone leaves: its record and, when asked, its configuration.
void remove_client_files(const std::filesystem::path& state_dir, bool with_config) {
    auto dir = open_existing_dir(state_dir);
    if (!dir || !*dir) return;
    remove_state_file(dir->get(), client_record_name);
    if (with_config) remove_state_file(dir->get(), config_file_name);
}

asio::awaitable<void> startup_check(std::shared_ptr<Guarded<ChildSlot>> child, std::shared_ptr<StatusBoard> status,
                                    std::shared_ptr<ChildProcess> process, bool trusted) {
    asio::steady_timer delay(co_await asio::this_coro::executor, startup_check_delay);
    co_await delay.async_wait(use_tuple);

    auto slot = co_await child->lock();
    auto current = co_await status->lock();
    // A disconnect, or a disconnect and a newer connect, came first: not ours to judge.
    if (current->state != to_string(ConnectionState::connecting) || slot->process != process) co_return;
    if (process->exit_status()) co_return;  // gone: the supervisor is about to say so
    current->state = to_string(ConnectionState::connected);
    current->message = trusted ? "Stable connection" : "External lower-trust route connected";
    current->updated_at = unix_now();
}

// Waits for the client's end, whenever it comes, and reaps it. If it is still the
// held client, nobody asked it to stop: the tunnel is gone, and the status says so, or,
// when the connect asked for it, recovery takes over.
asio::awaitable<void> supervise(DaemonState state, std::shared_ptr<ChildProcess> process,
                                std::shared_ptr<ClientOutput> output, TunnelSession session,
                                std::shared_ptr<CheckVerdict> verdict,
                                [[maybe_unused]] TaskCount::Hold held) {  // for the whole run
    const auto started = std::chrono::steady_clock::now();
    const ExitStatus exit = co_await process->reap();
    // Its last words come first: they say why it ended.
    co_await output->finish(client_output_grace);
    const std::optional<std::string> last_error = output->last_error_line();
    auto slot = co_await state.child->lock();
    if (slot->process != process) co_return;  // a disconnect took it, and says so itself
    // Before the slot empties: a newer client's record is only written after that.
    remove_client_files(state.options.state_dir, false);
    slot->process.reset();
    auto current = co_await state.status->lock();
    if (std::optional<std::string> why = verdict->why_stopped()) {
        // Stopped by the traffic check: its reason says more than the signal that did it.
        *current = ConnectionStatus::initial(unix_now());
        current->message = "TrustTunnel stopped: " + *why;
    } else {
        *current = client_exited_status(exit, unix_now(), last_error);
    }
    current->kill_switch = kill_switch_field(state, false);
    state.events->warning(fmt::format("TrustTunnel {} ended by itself; status: {}", process->pid(), current->message));
    if (session.options.reconnect && !*state.stopping) {
        state.reconnects->ended_after(std::chrono::steady_clock::now() - started);
        const auto executor = co_await asio::this_coro::executor;
        // A disconnect may have arrived and be waiting for the locks held here: its word
        // is final, and so is a connect's that found no client.
        if (std::optional<ConnectionStatus> waiting =
                start_recovery(executor, state, std::move(session), current->message)) {
            *current = std::move(*waiting);
        } else {
            state.events->info("reconnect: not begun; a connect or disconnect came after this client started");
        }
    }
}

// The error of a client that cannot be started; the system's reason goes to the causes.
Error failed_to_start(const std::filesystem::path& client, Error cause) {
    std::string quoted;
    append_quoted(quoted, display_path(client), json_quoting);
    std::vector<std::string> causes{std::move(cause.message)};
    for (std::string& more : cause.causes) causes.push_back(std::move(more));
    return Error{
        .message = fmt::format("failed to start {}; set ZARN_TRUSTTUNNEL_CLIENT or run zarnd --trusttunnel", quoted),
        .causes = std::move(causes),
    };
}

}  // namespace

ConnectionStatus client_exited_status(const ExitStatus& exit, std::uint64_t now,
                                      const std::optional<std::string>& last_error_line) {
    ConnectionStatus status = ConnectionStatus::initial(now);
    status.message = "TrustTunnel exited: " + describe_exit(exit);
    if (last_error_line) status.message += "; " + *last_error_line;
    return status;
}

void watch_connect_startup(asio::any_io_executor executor, std::shared_ptr<Guarded<ChildSlot>> child,
                           std::shared_ptr<StatusBoard> status, std::shared_ptr<ChildProcess> process, bool trusted) {
    asio::co_spawn(executor, startup_check(std::move(child), std::move(status), std::move(process), trusted),
                   asio::detached);
}

namespace {

// The server a connect uses, and what the rules must let through for it.
struct Chosen {
    Server server;                           // as stored: its name, trust and score
    Server endpoint;                         // what the client is given: pinned with the kill switch
    std::optional<FirewallEndpoint> pinned;  // with the kill switch only
};

// Chooses by the mode's rules. With the kill switch, every candidate's endpoint is fixed
// to an address first, and rules already in place are widened to all of them while the
// probes run (traffic outside the tunnel stays blocked throughout).
asio::awaitable<Result<Chosen>> choose(DaemonState state, ConnectMode mode, ConnectOptions options,
                                       std::shared_ptr<StopSignal> stop) {
    Result<ServersFile> file = co_await load_servers(state.store());
    if (!file) co_return fail(file.error());
    Result<std::vector<Server>> candidates = candidate_servers(*file, mode);
    if (!candidates) co_return fail(candidates.error());
    if (!options.kill_switch) {
        auto probing = first_reachable(*candidates, mode, stop);
        Result<std::size_t> index = co_await std::move(probing);
        if (!index) co_return fail(index.error());
        Server& server = (*candidates)[*index];
        co_return Chosen{.server = server, .endpoint = server, .pinned = std::nullopt};
    }

    Result<std::vector<PinnedCandidate>> pinned = co_await pin_candidates(state, std::move(*candidates));
    if (!pinned) co_return fail(pinned.error());
    std::vector<FirewallEndpoint> endpoints;
    std::vector<Server> probed;
    for (const PinnedCandidate& one : *pinned) {
        endpoints.push_back(one.pinned.endpoint);
        probed.push_back(one.pinned.server);
    }
    if (Result<void> widened = co_await widen_for_probes(state, std::move(endpoints), options.smart_routing); !widened)
        co_return fail(widened.error());
    auto probing = first_reachable(std::move(probed), mode, stop);
    Result<std::size_t> index = co_await std::move(probing);
    if (!index) co_return fail(index.error());
    PinnedCandidate& one = (*pinned)[*index];
    co_return Chosen{
        .server = std::move(one.stored), .endpoint = std::move(one.pinned.server), .pinned = one.pinned.endpoint};
}

// The status's kill switch member, after the rules changed with no client running.
asio::awaitable<void> set_kill_switch_field(DaemonState state, bool client_running) {
    auto current = co_await state.status->lock();
    current->kill_switch = kill_switch_field(state, client_running);
}

// Who asks for a connect: a user, whose word ends recovery, or recovery itself.
enum class Asker { user, recovery };

asio::awaitable<Result<ConnectionStatus>> start_tunnel(DaemonState state, ConnectMode mode, ConnectOptions options,
                                                       std::shared_ptr<StopSignal> client_gone, Asker asker) {
    // Joined on arrival, before the turn: a disconnect sent after this connect stops it
    // wherever it is, waiting for its turn or probing, rather than wait behind it.
    const std::shared_ptr<StopSignal> overtaken = state.connect_stops->join();
    // Held to the end: a second connect waits here, then finds the slot taken.
    auto turn = co_await state.tunnel_lock->lock();
    if (*state.stopping) co_return fail("zarnd is stopping");
    // Either ends the work; both come from other threads, so the probes are woken through
    // `stop` and each step looks at it before the next.
    const auto stop = std::make_shared<StopSignal>();
    const auto stop_work = [stop] { stop->stop(); };
    const StopSignal::Registration on_disconnect = overtaken->on_stop(stop_work);
    const StopSignal::Registration on_hang_up =
        client_gone ? client_gone->on_stop(stop_work) : StopSignal::Registration{};
    const auto stopped = [&]() -> std::optional<std::string> {
        if (overtaken->stopped()) return std::string(*state.stopping ? "zarnd is stopping" : cancelled_by_disconnect);
        if (client_gone && client_gone->stopped()) return std::string(abandoned_by_client);
        return std::nullopt;
    };
    if (std::optional<std::string> why = stopped()) co_return fail(std::move(*why));
    std::uint64_t generation = 0;
    {
        auto slot = co_await state.child->lock();
        if (slot->process) co_return fail("already connected");
        // Under the slot's lock, which a supervisor holds while it begins a recovery: either
        // that recovery began first and ends here, or it never begins. A connect that found
        // a client running leaves that client's recovery alone.
        generation = asker == Asker::user ? state.reconnects->cancel() : state.reconnects->generation();
    }
    // A connect without the kill switch says the user no longer wants it: from now on
    // the wish is this connect, whatever server it finds.
    if (!options.kill_switch && state.kill_switch->in_place()) {
        std::optional<ConnectIntent> wish =
            ConnectIntent{.mode = mode, .options = options, .server_name = {}, .endpoints = {}};
        auto lifting = lift_protection(state, std::move(wish));
        if (Result<void> lifted = co_await std::move(lifting); !lifted) co_return fail(lifted.error());
        state.events->info("kill switch: rules removed for a connect without it");
        co_await set_kill_switch_field(state, false);
    }

    auto choosing = choose(state, mode, options, stop);
    Result<Chosen> chosen = co_await std::move(choosing);
    if (std::optional<std::string> why = stopped()) co_return fail(std::move(*why));
    if (!chosen) co_return fail(chosen.error());
    const Server& server = chosen->server;
    state.events->info(
        fmt::format("connect: mode {}, server \"{}\" at {}", to_string(mode), server.name, chosen->endpoint.address));

    if (chosen->pinned) {
        // In place before the client starts, and left alone whatever it does.
        ConnectIntent intent{
            .mode = mode, .options = options, .server_name = server.name, .endpoints = {*chosen->pinned}};
        Result<void> protected_now = co_await protect(state, std::move(intent));
        co_await set_kill_switch_field(state, false);
        if (!protected_now) co_return fail(protected_now.error());
        state.events->info(fmt::format("kill switch: blocking all but the tunnel and {}", chosen->endpoint.address));
    }

    const std::filesystem::path config = config_path(state.options.state_dir);
    auto write = [state_dir = state.options.state_dir, text = render_config(chosen->endpoint, options)] {
        return write_config(state_dir, text);
    };
    if (Result<void> written = co_await run_blocking(*state.blocking, std::move(write)); !written)
        co_return fail(written.error());
    // The last look: a stop after it finds the client started, and a disconnect then stops
    // it as any other. Before it, the password is not left on disk for a client never started.
    if (std::optional<std::string> why = stopped()) {
        auto remove = [state_dir = state.options.state_dir]() -> Result<void> {
            remove_client_files(state_dir, true);
            return {};
        };
        co_await run_blocking(*state.blocking, std::move(remove));
        co_return fail(std::move(*why));
    }

    const auto executor = co_await asio::this_coro::executor;
    // The client's device will be newer than every link now.
    const int links_before = highest_interface_index();
    auto pipe = ClientOutput::open(executor, state.events, {server.password});
    if (!pipe) co_return fail(failed_to_start(state.options.trusttunnel_client, pipe.error()));
    auto process =
        ChildProcess::start(executor, state.options.trusttunnel_client, {"-c", config.string()}, pipe->write_end.get());
    pipe->write_end.reset();  // the client holds the only writing end now: its exit ends the output
    if (!process) co_return fail(failed_to_start(state.options.trusttunnel_client, process.error()));
    // Said before its first line is read, so the log tells the start before the words.
    state.events->info(fmt::format("TrustTunnel started: pid {}", (*process)->pid()));
    pipe->output->start();
    auto record = [state_dir = state.options.state_dir, pid = (*process)->pid()]() -> Result<void> {
        record_client(state_dir, pid);
        return {};
    };
    co_await run_blocking(*state.blocking, std::move(record));
    // With the kill switch the wish was saved before its rules went in.
    if (!chosen->pinned) {
        ConnectIntent wish{.mode = mode, .options = options, .server_name = server.name, .endpoints = {}};
        auto remembering = remember_connect(state, std::move(wish));
        co_await std::move(remembering);
    }

    ConnectionStatus connecting = connecting_status(server, mode);
    connecting.kill_switch = kill_switch_field(state, true);
    {
        // One step for both, so whoever looks next sees the client and its status together.
        auto slot = co_await state.child->lock();
        auto current = co_await state.status->lock();
        slot->process = *process;
        *current = connecting;
    }
    const bool reconnect = options.reconnect;
    TunnelSession session{
        .mode = mode, .options = std::move(options), .server_name = server.name, .generation = generation};
    const auto verdict = std::make_shared<CheckVerdict>();
    // Counted from before it starts, so that a stop coming meanwhile waits for it too.
    TaskCount::Hold held = state.supervisors->hold();
    asio::co_spawn(executor, supervise(state, *process, pipe->output, std::move(session), verdict, std::move(held)),
                   asio::detached);
    watch_connect_startup(executor, state.child, state.status, *process, connecting.trusted);
    if (state.tunnel_checks->enabled)
        check_tunnel(
            executor, state,
            CheckedClient{
                .process = *process, .links_before = links_before, .reconnect = reconnect, .verdict = verdict});
    co_return connecting;
}

}  // namespace

asio::awaitable<Result<ConnectionStatus>> connect(DaemonState state, ConnectMode mode, ConnectOptions options,
                                                  std::shared_ptr<StopSignal> client_gone) {
    // The user has spoken: a recovery waiting for its next try ends here. Whether the
    // door closes on recovery is settled once the slot is seen empty.
    state.reconnects->interrupt();
    auto attempt = start_tunnel(std::move(state), mode, std::move(options), std::move(client_gone), Asker::user);
    Result<ConnectionStatus> status = co_await std::move(attempt);
    co_return status;
}

asio::awaitable<Result<ConnectionStatus>> connect_once(DaemonState state, ConnectMode mode, ConnectOptions options,
                                                       std::shared_ptr<StopSignal> client_gone) {
    auto attempt = start_tunnel(std::move(state), mode, std::move(options), std::move(client_gone), Asker::recovery);
    Result<ConnectionStatus> status = co_await std::move(attempt);
    co_return status;
}

namespace {

// Why the tunnel comes down: the user's word, which lifts the kill switch and forgets
// the wish, or a restart of the daemon (an upgrade, a reboot), which keeps both for the
// next start.
enum class Ending { user, restart };

// Status messages of a daemon that ends for a restart.
constexpr std::string_view restarting = "zarnd is restarting";
constexpr std::string_view blocked_meanwhile = "; traffic stays blocked until it is back";

asio::awaitable<ConnectionStatus> bring_down(DaemonState state, Ending ending) {
    // Connects that came first give way, and say so: nobody waits for their probes; a
    // recovery waiting for its next try ends at once, and one that a client exiting
    // from now on would begin never does.
    state.reconnects->cancel();
    state.connect_stops->stop_all();
    auto turn = co_await state.tunnel_lock->lock();
    {
        // Held through the kill and the wait: nobody sees a half-stopped client.
        auto slot = co_await state.child->lock();
        const std::shared_ptr<ChildProcess> process = std::exchange(slot->process, nullptr);
        if (process && process->kill()) co_await process->ended();
        if (!process) {
            state.events->info("disconnect: no tunnel was up");
        } else {
            const std::optional<ExitStatus> exit = process->exit_status();
            state.events->info(fmt::format("disconnect: TrustTunnel {} stopped ({})", process->pid(),
                                           exit ? describe_exit(*exit) : "not reaped"));
        }
    }
    remove_client_files(state.options.state_dir, true);

    ConnectionStatus initial = ConnectionStatus::initial(unix_now());
    if (ending == Ending::restart) {
        initial.message = restarting;
        if (state.kill_switch->in_place()) initial.message += blocked_meanwhile;
    } else if (state.kill_switch->in_place()) {
        auto lifting = lift_protection(state, std::nullopt);
        if (Result<void> lifted = co_await std::move(lifting); lifted) {
            state.events->info("kill switch: rules removed");
        } else {
            // Still blocking, and the status says so: it never claims what is not the case.
            state.events->warning("kill switch: " + lifted.error().one_line());
            initial.message += "; the kill switch could not be lifted: " + lifted.error().message;
        }
    } else {
        auto forgetting = forget_wish(state);
        co_await std::move(forgetting);
    }
    initial.kill_switch = kill_switch_field(state, false);
    {
        auto current = co_await state.status->lock();
        *current = initial;
    }
    co_return initial;
}

}  // namespace

asio::awaitable<ConnectionStatus> disconnect(DaemonState state) {
    auto down = bring_down(std::move(state), Ending::user);
    ConnectionStatus status = co_await std::move(down);
    co_return status;
}

asio::awaitable<void> stop_tunnel_for_good(DaemonState state) {
    state.stopping->store(true);
    auto down = bring_down(std::move(state), Ending::user);
    co_await std::move(down);
}

asio::awaitable<void> stop_tunnel_for_restart(DaemonState state) {
    state.stopping->store(true);
    auto down = bring_down(std::move(state), Ending::restart);
    co_await std::move(down);
}

}  // namespace zarn
