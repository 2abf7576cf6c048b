#pragma once
// Which handler answers which request: the one table of the daemon's requests.

#include <memory>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/async/stop_signal.hpp"
#include "daemon/caller.hpp"

namespace zarn {

struct DaemonState;

asio::awaitable<Result<IpcResponse>> dispatch(DaemonState& state, const IpcRequest& request,
                                              const std::shared_ptr<StopSignal>& client_gone, Caller caller);

}  // namespace zarn
