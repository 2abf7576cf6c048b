#pragma once
// Automatic recovery: when a client that was asked to reconnect ends by itself, the
// daemon connects again by the same mode's rules, probes included, after the waits of
// its ReconnectSchedule, until a client starts or ten tries in a row have failed. The
// kill switch's rules, when on, stay in place throughout. A user's connect or
// disconnect ends it at once.

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/protocol.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/firewall/connect_intent.hpp"
#include "daemon/tunnel/connection_manager.hpp"
#include "daemon/tunnel/protection.hpp"

namespace zarn {

// Starts a recovery after `reason` (the status message of the failure) and returns the
// status to show now: "connecting" with "; reconnecting in N s (attempt K)", or, once
// the tries are spent, "disconnected" with "; gave up after 10 attempts". Nothing, and
// no recovery, when a user's connect or disconnect came after `session.generation`: the
// user's word is final. For a caller that holds the status record: it takes no lock itself.
std::optional<ConnectionStatus> start_recovery(asio::any_io_executor executor, DaemonState state, TunnelSession session,
                                               const std::string& reason);

// At start, after the saved rules went back in: connects again when the user's last
// word was a connect, and shows the block of a wish that cannot be read. Sets the
// status itself; spawn it before serving.
asio::awaitable<void> resume_protection(DaemonState state, SavedWish wish);

}  // namespace zarn
