#include "daemon/tunnel/recovery.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "daemon/tunnel/connection_state.hpp"
#include "daemon/tunnel/protection.hpp"

namespace zarn {
namespace {

// How a user whose traffic stays blocked gets it back.
constexpr std::string_view still_blocked = "; traffic stays blocked until you disconnect or connect again";

ConnectionStatus waiting_status(const DaemonState& state, const TunnelSession& session, const std::string& reason,
                                const ReconnectAttempt& attempt) {
    ConnectionStatus status = ConnectionStatus::initial(unix_now());
    status.state = to_string(ConnectionState::connecting);
    if (!session.server_name.empty()) status.active_server = session.server_name;
    status.mode = session.mode;
    status.message =
        fmt::format("{}; reconnecting in {} s (attempt {})", reason, shown_seconds(attempt.delay), attempt.number);
    status.kill_switch = kill_switch_field(state, false);
    return status;
}

ConnectionStatus gave_up_status(const DaemonState& state, const std::string& reason) {
    ConnectionStatus status = ConnectionStatus::initial(unix_now());
    status.message = fmt::format("{}; gave up after {} attempts", reason, reconnect_attempt_limit);
    status.kill_switch = kill_switch_field(state, false);
    if (status.kill_switch != kill_switch_states::off) status.message += still_blocked;
    return status;
}

// Sleeps for `delay`; false when `stop` came first (it wakes the sleep at once).
asio::awaitable<bool> wait_unless_stopped(std::chrono::milliseconds delay, std::shared_ptr<StopSignal> stop) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto timer = std::make_shared<asio::steady_timer>(strand, delay);
    // The stop comes from another thread: the timer is touched on its strand only, and
    // a stop that lands before the wait begins is seen by the look just before it.
    const auto wake = [timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); };
    const StopSignal::Registration on_stop = stop->on_stop(wake);
    auto sleep = [timer, stop]() -> asio::awaitable<void> {
        if (!stop->stopped()) co_await timer->async_wait(use_tuple);
    };
    co_await asio::co_spawn(strand, sleep, asio::use_awaitable);
    co_return !stop->stopped();
}

ConnectionStatus plan_next(asio::any_io_executor executor, DaemonState state, TunnelSession session,
                           const std::string& reason, std::shared_ptr<StopSignal> stop);

asio::awaitable<void> retry_after(DaemonState state, TunnelSession session, std::shared_ptr<StopSignal> stop,
                                  ReconnectAttempt attempt) {
    if (!co_await wait_unless_stopped(attempt.delay, stop)) co_return;
    state.events->info(fmt::format("reconnect: attempt {}", attempt.number));
    auto connecting = connect_once(state, session.mode, session.options, stop);
    Result<ConnectionStatus> started = co_await std::move(connecting);
    if (started) {
        state.events->info(fmt::format("reconnect: attempt {} started the tunnel client", attempt.number));
        co_return;
    }
    // A user's request or the daemon's stop took over: theirs is the status now.
    if (stop->stopped() || *state.stopping) co_return;
    state.events->warning(fmt::format("reconnect: attempt {} failed: {}", attempt.number, started.error().one_line()));
    const auto executor = co_await asio::this_coro::executor;
    auto current = co_await state.status->lock();
    // Looked at under the lock: a disconnect sets the signal before it writes its status.
    if (stop->stopped()) co_return;
    *current = plan_next(executor, state, std::move(session), started.error().message, stop);
}

ConnectionStatus plan_next(asio::any_io_executor executor, DaemonState state, TunnelSession session,
                           const std::string& reason, std::shared_ptr<StopSignal> stop) {
    const std::optional<ReconnectAttempt> attempt = state.reconnects->next();
    if (!attempt) {
        ConnectionStatus given_up = gave_up_status(state, reason);
        state.events->warning("reconnect: " + given_up.message);
        return given_up;
    }
    ConnectionStatus waiting = waiting_status(state, session, reason, *attempt);
    state.events->info(fmt::format("reconnect: attempt {} in {} ms", attempt->number, attempt->delay.count()));
    asio::co_spawn(executor, retry_after(std::move(state), std::move(session), std::move(stop), *attempt),
                   asio::detached);
    return waiting;
}

}  // namespace

std::optional<ConnectionStatus> start_recovery(asio::any_io_executor executor, DaemonState state, TunnelSession session,
                                               const std::string& reason) {
    std::shared_ptr<StopSignal> stop = state.reconnects->begin(session.generation);
    if (!stop) return std::nullopt;
    return plan_next(std::move(executor), std::move(state), std::move(session), reason, std::move(stop));
}

asio::awaitable<void> resume_protection(DaemonState state, SavedWish wish) {
    const auto executor = co_await asio::this_coro::executor;
    auto current = co_await state.status->lock();
    if (!wish.connect) {
        if (!wish.damage) co_return;
        current->kill_switch = kill_switch_field(state, false);
        current->message = fmt::format("The saved connection could not be read ({}){}, or run zarnd --unblock",
                                       *wish.damage, still_blocked);
        co_return;
    }
    // The user asked to be connected and never asked otherwise: connect again, whether
    // or not the connect asked for automatic recovery.
    TunnelSession session{.mode = wish.connect->mode,
                          .options = wish.connect->options,
                          .server_name = wish.connect->server_name,
                          .generation = state.reconnects->generation()};
    // A user's connect or disconnect that came first has set the status itself.
    if (std::optional<ConnectionStatus> waiting =
            start_recovery(executor, state, std::move(session), "zarnd restarted"))
        *current = std::move(*waiting);
}

}  // namespace zarn
