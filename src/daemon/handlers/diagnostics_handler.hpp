#pragma once

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

struct DaemonState;

// "diagnostics": one snapshot of what decides whether a connection can work. Reads
// only; takes the client slot and the status one after the other, never both.
asio::awaitable<Result<IpcResponse>> handle_diagnostics(DaemonState& state);

}  // namespace zarn
