#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"

namespace zarn {

struct DaemonState;

// "sync_catalog": downloads the catalog, then merges it into the stored list under the
// store lock, so no change saved meanwhile by another request is lost. The list is
// saved even when nothing changed. Returns "added:N;updated:M".
asio::awaitable<Result<std::string>> sync_server_catalog(DaemonState state);

}  // namespace zarn
