#pragma once
// The requests that read or change the stored server list.

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

struct DaemonState;

// "servers": the stored list as clients may see it.
asio::awaitable<Result<IpcResponse>> handle_servers(DaemonState& state);
// "import": "imported <name>".
asio::awaitable<Result<IpcResponse>> handle_import(DaemonState& state, const request::Import& request);
// "select_server": "selected <name>".
asio::awaitable<Result<IpcResponse>> handle_select_server(DaemonState& state, const request::SelectServer& request);

}  // namespace zarn
