#pragma once

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/caller.hpp"

namespace zarn {

struct DaemonState;

// "exclude": moves the process outside the VPN when the caller may (root, or the user
// that owns it); the reply says whether sockets it had before stay in the tunnel.
asio::awaitable<Result<IpcResponse>> handle_exclude(DaemonState& state, const request::Exclude& request, Caller caller);

// "excluded": the processes outside the VPN now running that the caller may see.
asio::awaitable<Result<IpcResponse>> handle_excluded(DaemonState& state, Caller caller);

}  // namespace zarn
