#pragma once
// The stored server list, servers.json in the state directory. There is no copy in
// memory: every reader loads the file, every change saves it at once. A save replaces
// the file atomically, so a reader never sees half a list, and every load-change-save
// sequence holds the store lock, so concurrent changes never lose each other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/server.hpp"
#include "daemon/async/async_mutex.hpp"

namespace zarn {

// Coroutines below take it by value: a reference could outlive what it refers to.
struct ServerStore {
    std::filesystem::path state_dir;
    std::shared_ptr<asio::thread_pool> pool;  // where the file calls run
    std::shared_ptr<AsyncMutex> lock;         // held by every load-change-save sequence
};

// The stored list; the empty document when servers.json does not exist.
asio::awaitable<Result<ServersFile>> load_servers(ServerStore store);
// Replaces servers.json (owner-only) with `file`. The caller holds the store lock.
asio::awaitable<Result<void>> save_servers(ServerStore store, const ServersFile& file);

// Stores the server a link describes (replacing the first with the same key, else
// appending) and makes it the active one. Returns the stored record.
asio::awaitable<Result<Server>> import_tt_link(ServerStore store, std::string link);
// Makes the server at `index` the active one and returns it.
asio::awaitable<Result<Server>> set_active_server(ServerStore store, std::uint64_t index);

// What clients may see of each stored server, in stored order.
std::vector<ServerView> server_views(const ServersFile& file);

}  // namespace zarn
