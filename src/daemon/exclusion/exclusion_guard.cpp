/*
 * Waits for firewall changes and after each has the Exclusion put its rules back if needed,
 * logging the outcome. The loop runs on a strand, while the blocking repair goes to the pool.
 */
#include "daemon/exclusion/exclusion_guard.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/async/blocking.hpp"
#include "daemon/firewall/ruleset_watch.hpp"

namespace zarn {
namespace {

asio::awaitable<void> guard(DaemonState state) {
    // The executor here is the strand keep_exclusion_in_place spawned this on, so the watch's
    // completions run there too.
    Result<RulesetWatch> watch = RulesetWatch::open(co_await asio::this_coro::executor);
    if (!watch) {
        state.events->warning("apps outside the VPN: cannot watch the firewall for other programs' changes: " +
                              watch.error().one_line());
        co_return;
    }
    for (;;) {
        auto waiting = watch->next_change();
        Result<bool> changed = co_await std::move(waiting);
        // Checked before the result, so a wait that fails during a stop is not logged as a fault.
        if (*state.stopping) co_return;
        if (!changed) {
            state.events->warning("apps outside the VPN: stopped watching the firewall: " + changed.error().one_line());
            co_return;
        }
        auto look = [exclusion = state.exclusion] { return exclusion->restore_if_changed(); };
        Result<bool> restored = co_await run_blocking(*state.blocking, std::move(look));
        // False logs nothing: it is also the answer when no table is in place or the group has
        // gone. After an error the loop goes on, so the next change brings another try.
        if (restored && *restored)
            state.events->info("apps outside the VPN: the rules were changed by another program and are back in place");
        else if (!restored)
            state.events->warning(
                "apps outside the VPN: the rules were changed by another program and could not be "
                "put back: " +
                restored.error().one_line());
    }
}

}  // namespace

asio::awaitable<void> keep_exclusion_in_place(DaemonState state) {
    // One strand: the watch's wait never completes on two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The coroutine does not start until co_spawn launches it on the strand.
    auto task = guard(std::move(state));
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace zarn
