/*
 * Puts the nftables table, the policy rules and the sysctl for excluded apps in place, and takes
 * the table and policy rules out again, by running nft and ip. The public methods take the lock
 * and the private ones rely on it. current_ holds the group whose table was last loaded;
 * restore_if_changed compares the kernel's table with it, and removal clears it.
 */
#include "daemon/firewall/exclusion_table.hpp"

#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "daemon/firewall/nft_command.hpp"
#include "daemon/firewall/table_check.hpp"

namespace zarn {
namespace {

constexpr std::string_view ip_missing = "apps outside the VPN need the ip command: install the iproute2 package";

// Strict reverse-path filtering looks the reply's route up with its mark only when this is set.
constexpr const char* src_valid_mark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

// Prefers what the program wrote to stderr, then its stdout; with both blank, the exit status is
// the only thing left to report.
std::string said(const CommandOutput& output, std::string_view program) {
    std::string text = collapse_unicode_space(output.err.empty() ? output.out : output.err);
    return text.empty() ? fmt::format("{} ended with status {}", program, output.exit_code) : text;
}

Result<CommandOutput> ip(std::vector<std::string> args) { return run_tool("ip", ip_missing, args, {}); }

// Our policy rule of one family, once: those there already (from a run that was
// killed, say) go first. IPv4 must take it; IPv6 may be turned off on the machine.
Result<void> replace_policy_rule(const char* family, bool add) {
    const std::string priority = std::to_string(outside_rule_priority);
    // Each "rule del" takes away one rule, and a non-zero exit is read as none left. Rules are
    // matched by priority alone, so two at 30700 take three calls, the last of which fails and
    // ends the loop.
    for (int left = 8; left > 0; --left) {  // a rule added twice goes as often as it is there, within reason
        Result<CommandOutput> removed = ip({family, "rule", "del", "priority", priority});
        if (!removed) return fail(removed.error());
        if (removed->exit_code != 0) break;
    }
    if (!add) return {};
    // Comes after the deletions, so applying again leaves one rule and not a second copy.
    Result<CommandOutput> added = ip(
        {family, "rule", "add", "priority", priority, "fwmark", fmt::format("{:#x}", outside_mark), "lookup", "main"});
    if (!added) return fail(added.error());
    if (added->exit_code != 0)
        return fail(
            Error{.message = fmt::format("the policy rule for apps outside the VPN could not be added ({})", family),
                  .causes = {said(*added, "ip")}});
    return {};
}

Result<void> set_src_valid_mark() {
    std::ofstream out(src_valid_mark);
    out << "1\n";
    // The stream buffers the write, so a refusal by the kernel shows in its state only after the
    // flush.
    out.flush();
    if (!out) return fail(fmt::format("cannot set {} to 1", src_valid_mark));
    return {};
}

}  // namespace

// Takes no lock itself: state_ is not recursive, and load and restore_if_changed call this with it
// held.
Result<void> ExclusionTable::read_back(const ExclusionGroup& group) const {
    Result<CommandOutput> listed = run_nft({"-j", "list", "table", "inet", std::string(exclusion_table)}, {});
    if (!listed) return fail(listed.error());
    if (listed->exit_code != 0)
        return fail(Error{.message = "the rules for apps outside the VPN could not be read back",
                          .causes = {said(*listed, "nft")}});
    // An exit status of zero says only that nft could list the table; this compares its chains
    // with those the group should give.
    if (Result<void> same = check_table(listed->out, exclusion_table, exclusion_chains(group)); !same)
        return fail(Error{.message = "the rules for apps outside the VPN did not load as written",
                          .causes = {same.error().message}});
    return {};
}

// Leaves current_ alone: apply sets it after a success, and restore_if_changed passes in the value
// it already has.
Result<void> ExclusionTable::load(const ExclusionGroup& group) {
    Result<CommandOutput> loaded = run_nft({"-f", "-"}, render_exclusion_ruleset(group, owner_));
    if (!loaded) return fail(loaded.error());
    if (loaded->exit_code != 0)
        return fail(Error{.message = "the rules for apps outside the VPN could not be loaded",
                          .causes = {said(*loaded, "nft")}});
    return read_back(group);
}

Result<void> ExclusionTable::apply(ExclusionGroup group) {
    std::lock_guard hold(state_);
    // The sysctl and the table come before the policy rules, so a failure in either returns with
    // the routing rules untouched.
    if (Result<void> marked = set_src_valid_mark(); !marked) return marked;
    if (Result<void> loaded = load(group); !loaded) return loaded;
    // Recorded as soon as the table is loaded, so that restore_if_changed watches over it from
    // then on.
    current_ = std::move(group);
    if (Result<void> v4 = replace_policy_rule("-4", true); !v4) return v4;
    (void)replace_policy_rule("-6", true);  // without IPv6, nothing of it to route
    return {};
}

Result<void> ExclusionTable::remove() {
    std::lock_guard hold(state_);
    return remove_all();
}

Result<bool> ExclusionTable::remove_leftover() {
    std::lock_guard hold(state_);
    // Ownership is judged by the comment, which carries owner_, so a table written for another
    // state directory does not match.
    Result<bool> ours = has_table_with_comment(exclusion_table, table_comment(owner_));
    if (!ours || !*ours) return ours;  // absent, or another daemon's
    if (Result<void> removed = remove_all(); !removed) return fail(removed.error());
    return true;
}

Result<void> ExclusionTable::remove_all() {
    // The text adds the table before deleting it, so nft succeeds when there was none.
    Result<CommandOutput> removed = run_nft({"-f", "-"}, exclusion_removal_ruleset());
    if (!removed) return fail(removed.error());
    if (removed->exit_code != 0)
        return fail(Error{.message = "the rules for apps outside the VPN could not be removed",
                          .causes = {said(*removed, "nft")}});
    // Cleared once the table is gone, so that a later restore_if_changed does not load it again.
    current_.reset();
    if (Result<void> v4 = replace_policy_rule("-4", false); !v4) return v4;
    (void)replace_policy_rule("-6", false);
    return {};
}

Result<bool> ExclusionTable::restore_if_changed() {
    std::lock_guard hold(state_);
    if (!current_) return false;
    // Any failure to read back counts as a change, whether the table is missing, differs or could
    // not be listed; the answer is to load it afresh.
    if (read_back(*current_)) return false;
    if (Result<void> loaded = load(*current_); !loaded) return fail(loaded.error());
    return true;
}

// Returns a copy made under the lock, so the caller's value stays as it was when another thread
// applies or removes a group.
std::optional<ExclusionGroup> ExclusionTable::in_place() const {
    std::lock_guard hold(state_);
    return current_;
}

}  // namespace zarn
