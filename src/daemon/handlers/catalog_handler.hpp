/*
 * Declares the handler that runs a catalog sync and answers with its summary.
 */
#pragma once

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

struct DaemonState;

// "sync_catalog": "added:N;updated:M".
asio::awaitable<Result<IpcResponse>> handle_sync_catalog(DaemonState state);

}  // namespace zarn
