#include "daemon/tunnel/table_guard.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "daemon/async/blocking.hpp"
#include "daemon/firewall/ruleset_watch.hpp"
#include "daemon/tunnel/protection.hpp"

namespace zarn {
namespace {

// Rules that could not be put back are tried again this often, change or not: what
// refused (an nft being upgraded, memory) may have passed.
constexpr auto retry_lost_rules = std::chrono::seconds(5);

// Added to the status's message while the rules are lost; its field says "off" then.
constexpr std::string_view rules_lost_note =
    "; the kill switch's rules were removed by another program and could not be put back: traffic may leave "
    "outside the tunnel (zarnd --unblock clears what is left)";

bool lost(const KillSwitch& kill_switch) { return kill_switch.in_place() && !kill_switch.rules_hold(); }

// The status's field and note agree with the rules again; a status already right is left
// as it is, so watchers hear nothing then.
asio::awaitable<void> show_rules(DaemonState state) {
    auto slot = co_await state.child->lock();
    auto current = co_await state.status->lock();
    const std::string field = kill_switch_field(state, slot->process != nullptr);
    std::string message = current->message;
    if (const auto note = message.find(rules_lost_note); note != std::string::npos)
        message.erase(note, rules_lost_note.size());
    if (lost(*state.kill_switch)) message += rules_lost_note;
    if (field == current->kill_switch && message == current->message) co_return;
    current->kill_switch = field;
    current->message = std::move(message);
    current->updated_at = unix_now();
}

asio::awaitable<void> guard(DaemonState state) {
    Result<RulesetWatch> watch = RulesetWatch::open(co_await asio::this_coro::executor);
    if (!watch) {
        state.events->warning(
            "kill switch: cannot watch the firewall for other programs' changes, which go "
            "unnoticed: " +
            watch.error().one_line());
        co_return;
    }
    // Taken once the change is heard (and at the first look, before any is).
    std::uint64_t ticket = state.kill_switch->change_ticket();
    for (;;) {
        // The first look comes before any change is heard: one may have come since the
        // rules went in at start.
        const bool was_lost = lost(*state.kill_switch);
        if (state.kill_switch->in_place()) {
            auto look = [kill_switch = state.kill_switch, ticket] { return kill_switch->restore_if_changed(ticket); };
            Result<bool> restored = co_await run_blocking(*state.blocking, std::move(look));
            if (restored && *restored)
                state.events->info("kill switch: the rules were changed by another program and are back in place");
            else if (!restored && !was_lost)
                state.events->warning(
                    "kill switch: the rules were changed by another program and could not be put back: " +
                    restored.error().one_line());
            // As written and not lost before: our own change, or another table's; nothing to show.
            if (!restored || *restored || was_lost) {
                auto shown = show_rules(state);
                co_await std::move(shown);
            }
        }
        const auto retry =
            lost(*state.kill_switch) ? std::optional(std::chrono::milliseconds(retry_lost_rules)) : std::nullopt;
        auto waiting = watch->next_change(retry);
        Result<bool> changed = co_await std::move(waiting);
        ticket = state.kill_switch->change_ticket();
        if (*state.stopping) co_return;  // the orderly stop lifts the rules itself
        if (!changed) {
            state.events->warning("kill switch: stopped watching the firewall: " + changed.error().one_line());
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> keep_table_in_place(DaemonState state) {
    // One strand: the watch's wait and its timer never complete on two threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = guard(std::move(state));
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace zarn
