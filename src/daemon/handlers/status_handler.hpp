#pragma once

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

struct DaemonState;

// "status": a copy of the live connection status.
asio::awaitable<Result<IpcResponse>> handle_status(DaemonState& state);

}  // namespace zarn
