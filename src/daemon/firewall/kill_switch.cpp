/*
 * Loads one nftables table, removes it and puts it back, by running nft while a single mutex is
 * held. apply() goes through load(), which feeds the rendered ruleset to nft and then has
 * read_back() compare the listing with the plan. current_ keeps the plan wished for and is
 * replaced or cleared only once that work has succeeded; lost_ records that an attempt to restore
 * it failed. restore_if_changed() weighs a ticket against the number of the last good read-back,
 * so that a change already looked at costs no further nft run.
 */
#include "daemon/firewall/kill_switch.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "daemon/firewall/nft_command.hpp"
#include "daemon/firewall/table_check.hpp"

namespace zarn {
namespace {

const std::string table_name = fmt::format("inet {}", firewall_table);

// nft's own words, on one line, for the causes of an error.
std::string said(const CommandOutput& output) {
    std::string text = collapse_unicode_space(output.err.empty() ? output.out : output.err);
    return text.empty() ? fmt::format("nft ended with status {}", output.exit_code) : text;
}

// Runs the removal, whether the table is there or not. The caller holds the lock.
Result<void> remove_table() {
    Result<CommandOutput> removed = run_nft({"-f", "-"}, removal_ruleset());
    if (!removed) return fail(removed.error());
    if (removed->exit_code != 0)
        return fail(Error{.message = fmt::format("the kill switch's table {} could not be removed", table_name),
                          .causes = {said(*removed)}});
    return {};
}

}  // namespace

Result<void> KillSwitch::read_back(const FirewallPlan& plan) {
    // Numbered before nft runs, so a ticket taken during the listing does not count as covered by
    // it. With readbacks_ at 4 this run is 5: a ticket of 4 is answered by it (5 > 4), while one
    // of 5, taken while nft lists, is not (5 > 5 fails) and leads to another look.
    const std::uint64_t number = ++readbacks_;
    Result<CommandOutput> listed = run_nft({"-j", "list", "table", "inet", std::string(firewall_table)}, {});
    if (!listed) return fail(listed.error());
    if (listed->exit_code != 0)
        return fail(
            Error{.message = "the kill switch's firewall rules could not be read back", .causes = {said(*listed)}});
    if (Result<void> same = check_table(listed->out, expected_chains(plan)); !same)
        return fail(Error{.message = "the kill switch's firewall rules did not load as written",
                          .causes = {same.error().message}});
    verified_ = number;
    return {};
}

Result<void> KillSwitch::load(const FirewallPlan& plan) {
    Result<CommandOutput> loaded = run_nft({"-f", "-"}, render_ruleset(plan, owner_));
    if (!loaded) return fail(loaded.error());
    if (loaded->exit_code != 0)
        return fail(
            Error{.message = "the kill switch's firewall rules could not be loaded", .causes = {said(*loaded)}});
    return read_back(plan);
}

Result<void> KillSwitch::apply(FirewallPlan plan) {
    std::lock_guard hold(state_);
    if (Result<void> loaded = load(plan); !loaded) return loaded;
    current_ = std::move(plan);
    lost_ = false;
    return {};
}

Result<void> KillSwitch::lift() {
    std::lock_guard hold(state_);
    // When the removal fails, current_ stays, so in_place() goes on reporting the plan and
    // restore_if_changed() goes on keeping it in force.
    if (Result<void> removed = remove_table(); !removed) return removed;
    current_.reset();
    lost_ = false;
    return {};
}

Result<bool> KillSwitch::remove_leftover() {
    std::lock_guard hold(state_);
    Result<bool> ours = has_table_with_comment(firewall_table, table_comment(owner_));
    if (!ours || !*ours) return ours;  // absent, or another daemon's
    if (Result<void> removed = remove_table(); !removed) return fail(removed.error());
    return true;
}

std::optional<FirewallPlan> KillSwitch::in_place() const {
    std::lock_guard hold(state_);
    return current_;
}

Result<bool> KillSwitch::restore_if_changed(std::uint64_t ticket) {
    std::lock_guard hold(state_);
    if (!current_) return false;
    if (verified_ > ticket && !lost_) return false;  // read back as written since the change
    // Looking comes before loading, so an intact table is not replaced. Success also raises
    // verified_ above `ticket`, and a second call with the same ticket then returns early.
    if (read_back(*current_)) {
        const bool was_lost = std::exchange(lost_, false);  // someone else put it back
        return was_lost;
    }
    if (Result<void> loaded = load(*current_); !loaded) {
        lost_ = true;
        return fail(loaded.error());
    }
    lost_ = false;
    return true;
}

bool KillSwitch::rules_hold() const {
    std::lock_guard hold(state_);
    return current_ && !lost_;
}

}  // namespace zarn
