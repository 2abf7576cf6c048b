#pragma once
// The kill switch's steps in the tunnel's life, and the user's wish that outlives the
// daemon: fixing the endpoints to addresses, putting the rules in (the wish saved first,
// so a daemon that dies keeps to it), lifting them, what the status says about them,
// and what a start finds saved. The wish is the user's last word: a connect (with or
// without the kill switch) is kept until a disconnect; restarts, crashes and reboots
// come back to it. The firewall and file work blocks, so each step runs on the
// file-work pool.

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
// rules cannot go in, the wish saved before comes back: a refused connect changes nothing.
asio::awaitable<Result<void>> protect(DaemonState state, ConnectIntent intent);

// Saves `intent` as the user's wish, for a connect without the kill switch whose client
// has started. A failure is logged: the tunnel is up either way.
asio::awaitable<void> remember_connect(DaemonState state, ConnectIntent intent);

// Widens the rules in place to `endpoints` while probing them; nothing when none are in place.
asio::awaitable<Result<void>> widen_for_probes(DaemonState state, std::vector<FirewallEndpoint> endpoints,
                                               bool lan_bypass);

// The user no longer asks for the kill switch: saves `next` as the wish (a connect
// without it) or, with none, forgets the wish (a disconnect); then removes the rules.
asio::awaitable<Result<void>> lift_protection(DaemonState state, std::optional<ConnectIntent> next = std::nullopt);

// Forgets the wish without touching any rules: a disconnect with none in place.
asio::awaitable<void> forget_wish(DaemonState state);

// Removes the intent saved in `state_dir`, if any; whether there was one. Blocks.
bool forget_intent(const std::filesystem::path& state_dir);

// What is saved in a state directory: nothing, the user's last connect, or a file that
// cannot be read, which counts as a wish to be protected (fail closed).
struct SavedWish {
    std::optional<ConnectIntent> connect;
    std::optional<std::string> damage;  // why the saved wish cannot be read

    // The rules this wish asks for before anything else runs, if any: the connect's when
    // it had the kill switch; for a damaged wish, a block of everything but loopback,
    // DHCP and neighbour discovery, since no endpoint is known.
    std::optional<FirewallPlan> plan() const;
};

// Reads the wish saved in `state_dir`. Blocks.
SavedWish read_saved_wish(const std::filesystem::path& state_dir);

// The status's `kill_switch` member: "off" without our rules (or when another program
// removed them for good), else "on" while a client runs and "blocking" while none does.
std::string kill_switch_field(const DaemonState& state, bool client_running);

// At start, before anyone is served: the rules the saved wish asks for go in again
// (they may be there still, from a restart or the boot unit); without such a wish, a
// table this daemon's state directory left behind goes. Returns the wish, for the
// caller to connect again or show the block. Blocks.
SavedWish restore_protection(const DaemonState& state);

}  // namespace zarn
