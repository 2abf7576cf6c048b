#pragma once
// Which handler answers which request: the one table of the daemon's requests.

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

struct DaemonState;

asio::awaitable<Result<IpcResponse>> dispatch(DaemonState& state, const IpcRequest& request);

}  // namespace zarn
