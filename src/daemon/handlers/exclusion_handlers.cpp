/*
 * Serves the two requests about processes outside the VPN by running the exclusion object's calls
 * on the blocking pool, so the event loop stays free meanwhile. The caller goes along with each
 * call, and failures return as errors.
 */
#include "daemon/handlers/exclusion_handlers.hpp"

#include <climits>

#include <fmt/format.h>

#include "daemon/async/blocking.hpp"
#include "daemon/daemon_state.hpp"

namespace zarn {

asio::awaitable<Result<IpcResponse>> handle_exclude(DaemonState& state, const request::Exclude& request,
                                                    Caller caller) {
    // Checked before the cast: 2147483648 is above INT_MAX and would not fit pid_t.
    if (request.pid == 0 || request.pid > static_cast<std::uint64_t>(INT_MAX))
        co_return fail(fmt::format("no process {}", request.pid));
    const auto pid = static_cast<pid_t>(request.pid);
    // Captures its own exclusion handle, pid and caller, so the pool thread needs no reference
    // into this coroutine.
    auto work = [exclusion = state.exclusion, pid, caller] { return exclusion->exclude(pid, caller); };
    Result<std::string> moved = co_await run_blocking(*state.blocking, std::move(work));
    if (!moved) {
        state.events->info(fmt::format("exclude {} for uid {} refused: {}", pid, caller.uid, moved.error().one_line()));
        co_return fail(moved.error());
    }
    state.events->info(fmt::format("uid {}: {}", caller.uid, *moved));
    co_return response::Ok{.message = std::move(*moved)};
}

asio::awaitable<Result<IpcResponse>> handle_excluded(DaemonState& state, Caller caller) {
    // The list and the reason for unavailability are gathered in one task and travel in one reply.
    auto work = [exclusion = state.exclusion, caller]() -> Result<response::Excluded> {
        return response::Excluded{.apps = exclusion->list(caller), .unavailable = exclusion->unavailable()};
    };
    Result<response::Excluded> listed = co_await run_blocking(*state.blocking, std::move(work));
    if (!listed) co_return fail(listed.error());
    co_return std::move(*listed);
}

}  // namespace zarn
