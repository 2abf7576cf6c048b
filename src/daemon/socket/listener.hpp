#pragma once
// The daemon's listening socket: its directory, the path it is bound to and its mode.

#include <filesystem>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/error.hpp"

namespace zarn {

// Creates the socket's directory, replaces whatever file is at the socket path unless
// a live daemon listens there (then it fails), binds, listens and sets the socket to
// 0660 (owner and group). The socket is never open to others, whatever the umask.
Result<asio::local::stream_protocol::acceptor> open_listener(asio::any_io_executor executor,
                                                             const std::filesystem::path& socket_path);

}  // namespace zarn
