#pragma once
// The one client routine of the local socket protocol: one connection, one request
// line, one reply line. No time limit and no retry.

#include <filesystem>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace zarn {

// Connecting to the daemon's socket failed: the one report every client gives for it.
Error daemon_unreachable(const std::filesystem::path& socket_path, const std::error_code& code);

// An "error" reply is a successful exchange: it comes back as a reply, not as an Error.
asio::awaitable<Result<IpcResponse>> send_request(std::filesystem::path socket_path, IpcRequest request);

// The same exchange on an I/O loop of its own, for programs that have none.
Result<IpcResponse> send_request_blocking(const std::filesystem::path& socket_path, const IpcRequest& request);

}  // namespace zarn
