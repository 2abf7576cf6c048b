/*
 * Keeps two things in step: the wish saved in the state directory and the firewall rules. The
 * coroutines copy what they need from the daemon state into a closure, run it through
 * run_blocking() and resume with its result. In each change that touches both, the file is written
 * or removed before the rules, so a daemon that dies midway leaves the newer wish on disk. At
 * start the same file is read back, and its plan decides whether rules are applied or leftovers
 * removed.
 */
#include "daemon/tunnel/protection.hpp"

#include <fmt/format.h>

#include "daemon/async/blocking.hpp"
#include "daemon/store/state_files.hpp"

namespace zarn {
namespace {

// Reports a failure of either step, which lets protect() and lift_and_forget() stop before they
// touch the rules.
Result<void> save_intent(const std::filesystem::path& state_dir, const ConnectIntent& intent) {
    auto dir = open_state_dir(state_dir);
    if (!dir) return fail(dir.error());
    return replace_state_file(dir->get(), state_dir, connect_intent_name, encode_intent(intent));
}

// The saved wish as it is on disk: nothing when there is none or it cannot be read.
std::optional<std::string> saved_text(const std::filesystem::path& state_dir) {
    // The result has two layers: an error when the directory cannot be opened, and an empty value
    // when there is none. Both count as no wish here, whereas read_saved_wish() tells them apart.
    auto dir = open_existing_dir(state_dir);
    if (!dir || !*dir) return std::nullopt;
    Result<std::optional<std::string>> text = read_state_file(dir->get(), state_dir, connect_intent_name);
    return text ? *text : std::nullopt;
}

// Puts back the wish a refused connect replaced (`before`, as it was on disk).
void put_back(const std::filesystem::path& state_dir, const std::optional<std::string>& before) {
    // With no earlier wish, the file protect() has just written must go, or the next start would
    // ask for the rules of a connect that was refused.
    if (!before) {
        forget_intent(state_dir);
        return;
    }
    // The old text goes back as it was read, without being decoded. The outcome is dropped because
    // protect() reports the firewall's error, which is the reason the connect failed.
    if (auto dir = open_state_dir(state_dir))
        (void)replace_state_file(dir->get(), state_dir, connect_intent_name, *before);
}

Result<void> lift_and_forget(KillSwitch& kill_switch, const std::filesystem::path& state_dir,
                             const std::optional<ConnectIntent>& next) {
    // The wish changes first: whether the rules then refuse to go or the daemon dies in
    // between, the next start no longer asks for them, and removes what it finds of ours.
    if (next) {
        // A failed save returns before lift(), so the rules stay in place along with the wish that
        // asks for them.
        if (Result<void> saved = save_intent(state_dir, *next); !saved) return saved;
    } else {
        forget_intent(state_dir);
    }
    return kill_switch.lift();
}

}  // namespace

// True only when the directory opens, exists and the removal reports success.
bool forget_intent(const std::filesystem::path& state_dir) {
    auto dir = open_existing_dir(state_dir);
    return dir && *dir && remove_state_file(dir->get(), connect_intent_name);
}

asio::awaitable<Result<std::vector<PinnedCandidate>>> pin_candidates(DaemonState state,
                                                                     std::vector<Server> candidates) {
    // The closure is mutable because it moves each server out of its own captured list.
    auto pin = [names = state.resolved_names,
                candidates = std::move(candidates)]() mutable -> Result<std::vector<PinnedCandidate>> {
        std::vector<PinnedCandidate> pinned;
        std::optional<Error> first_failure;
        for (Server& server : candidates) {
            // pin_endpoint() takes the server by value and rewrites that copy, so `server` still
            // holds the stored address when it is moved into the candidate.
            Result<PinnedServer> one = pin_endpoint(server, *names);
            if (one) pinned.push_back({std::move(server), std::move(*one)});
            else if (!first_failure) first_failure = one.error();
        }
        // If one of three names fails, the other two are returned and the error is dropped; if all
        // three fail, the first error is returned. An empty input has no failure to report and
        // gives an empty list.
        if (pinned.empty() && first_failure) return fail(std::move(*first_failure));
        return pinned;
    };
    Result<std::vector<PinnedCandidate>> pinned = co_await run_blocking(*state.blocking, std::move(pin));
    co_return pinned;
}

// Reading the old wish, saving the new one, applying the plan and undoing a refusal form one piece
// of blocking work, with no suspension between the steps.
asio::awaitable<Result<void>> protect(DaemonState state, ConnectIntent intent) {
    auto work = [kill_switch = state.kill_switch, state_dir = state.options.state_dir,
                 intent = std::move(intent)]() -> Result<void> {
        // Must be read before save_intent() replaces the file, since put_back() has no other
        // source for the old wish.
        const std::optional<std::string> before = saved_text(state_dir);
        // Saved first: a daemon that dies between the two keeps to the wish at its next start.
        if (Result<void> saved = save_intent(state_dir, intent); !saved) return saved;
        Result<void> applied = kill_switch->apply(plan_of(intent));
        if (!applied) put_back(state_dir, before);
        return applied;
    };
    Result<void> done = co_await run_blocking(*state.blocking, std::move(work));
    co_return done;
}

asio::awaitable<void> remember_connect(DaemonState state, ConnectIntent intent) {
    auto work = [state_dir = state.options.state_dir, intent = std::move(intent)]() -> Result<void> {
        return save_intent(state_dir, intent);
    };
    Result<void> saved = co_await run_blocking(*state.blocking, std::move(work));
    // The caller gets no result, so this warning is the only trace of a failed save.
    if (!saved) state.events->warning("cannot save the connect for the next start: " + saved.error().one_line());
}

asio::awaitable<Result<void>> widen_for_probes(DaemonState state, std::vector<FirewallEndpoint> endpoints,
                                               bool lan_bypass) {
    // The saved wish is left alone: a daemon that dies while probing comes back to the endpoints
    // of the earlier wish, not to this wider set.
    auto work = [kill_switch = state.kill_switch, endpoints = std::move(endpoints), lan_bypass]() -> Result<void> {
        // Checked inside the work, so it reflects the rules at the moment the work runs, not when
        // the coroutine was called. Without this check, probing would put rules in for a connect
        // that has none.
        if (!kill_switch->in_place()) return {};
        return kill_switch->apply(FirewallPlan{.endpoints = endpoints, .lan_bypass = lan_bypass});
    };
    Result<void> done = co_await run_blocking(*state.blocking, std::move(work));
    co_return done;
}

asio::awaitable<Result<void>> lift_protection(DaemonState state, std::optional<ConnectIntent> next) {
    // `next` is moved into the closure, so the reference lift_and_forget() takes stays valid for
    // the whole call.
    auto work = [kill_switch = state.kill_switch, state_dir = state.options.state_dir,
                 next = std::move(next)]() -> Result<void> { return lift_and_forget(*kill_switch, state_dir, next); };
    Result<void> done = co_await run_blocking(*state.blocking, std::move(work));
    co_return done;
}

asio::awaitable<void> forget_wish(DaemonState state) {
    auto work = [state_dir = state.options.state_dir]() -> Result<void> {
        forget_intent(state_dir);
        return {};
    };
    co_await run_blocking(*state.blocking, std::move(work));
}

// Recovery passes false while it waits for an attempt or has given up, so the field reads
// "blocking" then if the rules still hold.
std::string kill_switch_field(const DaemonState& state, bool client_running) {
    if (!state.kill_switch->rules_hold()) return std::string(kill_switch_states::off);
    return std::string(client_running ? kill_switch_states::on : kill_switch_states::blocking);
}

// An empty plan and no plan are opposites: the empty one lets no endpoint through, while nullopt
// makes restore_protection() remove leftover rules. Damage is looked at first because there is
// then no connect to take endpoints from.
std::optional<FirewallPlan> SavedWish::plan() const {
    if (damage) return FirewallPlan{};
    if (connect && connect->options.kill_switch) return plan_of(*connect);
    return std::nullopt;
}

// Each step separates "nothing saved" from "cannot tell". A missing directory or file gives an
// empty wish, while a failure to open, read or decode becomes damage, and plan() turns that into a
// full block.
SavedWish read_saved_wish(const std::filesystem::path& state_dir) {
    auto dir = open_existing_dir(state_dir);
    if (!dir) return SavedWish{.connect = std::nullopt, .damage = dir.error().one_line()};
    if (!*dir) return {};
    Result<std::optional<std::string>> text = read_state_file(dir->get(), state_dir, connect_intent_name);
    if (!text) return SavedWish{.connect = std::nullopt, .damage = text.error().one_line()};
    if (!*text) return {};
    Result<ConnectIntent> decoded = decode_intent(**text);
    if (!decoded) return SavedWish{.connect = std::nullopt, .damage = decoded.error().one_line()};
    return SavedWish{.connect = std::move(*decoded), .damage = std::nullopt};
}

SavedWish restore_protection(const DaemonState& state) {
    SavedWish wish = read_saved_wish(state.options.state_dir);
    if (wish.damage) state.events->warning("kill switch: " + *wish.damage + "; blocking until the user decides");
    const std::optional<FirewallPlan> plan = wish.plan();
    if (!plan) {
        // A successful result of false means there was nothing to remove, so it is not logged.
        Result<bool> removed = state.kill_switch->remove_leftover();
        if (removed && *removed) state.events->info("kill switch: removed the rules an earlier run left behind");
        return wish;
    }
    // DNS stays blocked: a server given by name is found again where it was last time.
    for (const FirewallEndpoint& endpoint : plan->endpoints)
        if (!endpoint.name.empty()) state.resolved_names->remember(endpoint.name, endpoint.address);
    // Fail closed: whatever the last run managed, the rules the user asked for are in place again.
    if (Result<void> applied = state.kill_switch->apply(*plan); !applied) {
        // The wish is still returned, and the endpoint names were remembered before the rules were
        // tried, so pinning can recall them either way.
        state.events->warning("kill switch: cannot put the saved rules back: " + applied.error().one_line());
        return wish;
    }
    // A plan without a connect can only come from a damaged wish, which is why the other message
    // describes the bare block.
    if (wish.connect)
        state.events->info(
            fmt::format("kill switch: blocking as the last connect asked (server \"{}\")", wish.connect->server_name));
    else state.events->info("kill switch: blocking all but loopback, DHCP and neighbour discovery");
    return wish;
}

}  // namespace zarn
