#pragma once
// The kill switch's steps in the tunnel's life: fixing the endpoints to addresses,
// putting the rules in (the user's wish saved first, so a daemon that dies keeps to
// it), lifting them, and what the status says about them. The firewall work blocks,
// so each step runs on the file-work pool.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/firewall/connect_intent.hpp"
#include "daemon/tunnel/endpoint_pin.hpp"

namespace zarn {

struct PinnedCandidate {
    Server stored;  // as the list holds it: its name, trust and score
    PinnedServer pinned;
};

// Each candidate with its endpoint fixed to an address; those whose name resolves to
// nothing are left out. Fails, with the first such reason, only when none is left.
asio::awaitable<Result<std::vector<PinnedCandidate>>> pin_candidates(DaemonState state, std::vector<Server> candidates);

// Saves `intent`, then replaces the rules with its plan, endpoints and all. When the
// rules cannot go in and none of ours were in place, the saved intent goes again.
asio::awaitable<Result<void>> protect(DaemonState state, ConnectIntent intent);

// Widens the rules in place to `endpoints` while probing them; nothing when none are in place.
asio::awaitable<Result<void>> widen_for_probes(DaemonState state, std::vector<FirewallEndpoint> endpoints,
                                               bool lan_bypass);

// Removes the saved intent, then the rules: the user no longer asks for the kill switch.
asio::awaitable<Result<void>> lift_protection(DaemonState state);

// Removes the intent saved in `state_dir`, if any; whether there was one. Blocks.
bool forget_intent(const std::filesystem::path& state_dir);

// The status's `kill_switch` member: "off" without our rules, else "on" while a
// client runs and "blocking" while none does.
std::string kill_switch_field(const DaemonState& state, bool client_running);

// At start, before anyone is served: when the user's last request was a connect with
// the kill switch, its rules go in again (they may be there still) and the intent is
// returned, so the caller can connect again when it asks for that; otherwise a table
// this daemon's state directory left behind goes. Blocks.
std::optional<ConnectIntent> restore_protection(const DaemonState& state);

}  // namespace zarn
