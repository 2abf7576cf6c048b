/*
 * Keeps the server list in one file in the state directory: a change loads the whole list, edits
 * that copy and writes the whole text back. Disk work goes through run_blocking on the store's
 * pool while the calling coroutine waits. Importing and selecting hold store.lock from load to
 * save; otherwise two overlapping changes would start from the same list and the later save would
 * undo the earlier. load_servers and save_servers do not take the lock themselves, so a caller
 * that pairs them must hold it.
 */
#include "daemon/store/server_store.hpp"

#include <optional>
#include <string>

#include "core/access_link.hpp"
#include "core/runtime_options.hpp"
#include "core/text.hpp"
#include "daemon/async/blocking.hpp"
#include "daemon/store/state_files.hpp"

namespace zarn {
namespace {

// A missing directory or file gives an empty list, not an error; a failed read is passed on, so it
// is not mistaken for an empty list and then saved over.
Result<ServersFile> read_servers_file(const std::filesystem::path& state_dir) {
    auto dir = open_existing_dir(state_dir);
    if (!dir) return fail(dir.error());
    if (!*dir) return ServersFile{};  // nothing stored yet
    auto content = read_state_file(dir->get(), state_dir, servers_file_name);
    if (!content) return fail(content.error());
    if (!*content) return ServersFile{};
    if (!is_valid_utf8(**content)) return fail("servers.json is not valid UTF-8");
    return parse_servers_file(**content);
}

// Replaces the first server with the same identity, or appends; returns its index.
std::uint64_t store_server(ServersFile& file, Server server) {
    // Taken before the loop because `server` is moved from when stored. With three servers, a
    // match at index 1 is replaced there and returns 1; no match appends and returns 3.
    const std::string key = server_key(server);
    for (std::size_t i = 0; i < file.servers.size(); ++i) {
        if (server_key(file.servers[i]) == key) {
            file.servers[i] = std::move(server);
            return i;
        }
    }
    file.servers.push_back(std::move(server));
    return file.servers.size() - 1;
}

}  // namespace

asio::awaitable<Result<ServersFile>> load_servers(ServerStore store) {
    // Named, not a temporary in the co_await (docs/hacking.md, "GCC 12 and co_await").
    auto read = [state_dir = store.state_dir] { return read_servers_file(state_dir); };
    co_return co_await run_blocking(*store.pool, std::move(read));
}

asio::awaitable<Result<void>> save_servers(ServerStore store, const ServersFile& file) {
    // Encoded before the pool is involved, so the task owns its text and path and never touches
    // `file` from another thread.
    auto write = [state_dir = store.state_dir, text = encode_servers_file(file)] {
        auto dir = open_state_dir(state_dir);
        if (!dir) return Result<void>(fail(dir.error()));
        return replace_state_file(dir->get(), state_dir, servers_file_name, text);
    };
    co_return co_await run_blocking(*store.pool, std::move(write));
}

asio::awaitable<Result<Server>> import_tt_link(ServerStore store, std::string link) {
    // Parsed before locking: a bad link fails without waiting or touching the disk.
    auto server = parse_tt_link(link);
    if (!server) co_return fail(server.error());

    const auto held = co_await store.lock->lock();
    auto file = co_await load_servers(store);
    if (!file) co_return fail(file.error());
    // Stores a copy, since `*server` is still to be returned; the imported server becomes the
    // active one.
    file->active = store_server(*file, *server);
    if (auto saved = co_await save_servers(store, *file); !saved) co_return fail(saved.error());
    co_return std::move(*server);
}

asio::awaitable<Result<Server>> set_active_server(ServerStore store, std::uint64_t index) {
    const auto held = co_await store.lock->lock();
    auto file = co_await load_servers(store);
    if (!file) co_return fail(file.error());
    // With three servers 2 is the last index accepted; an empty list refuses 0 too. Nothing has
    // been saved yet.
    if (index >= file->servers.size()) co_return fail("server index out of range");
    Server selected = file->servers[index];
    file->active = index;
    if (auto saved = co_await save_servers(store, *file); !saved) co_return fail(saved.error());
    co_return selected;
}

// Views keep the file's order, so a view's position is its index for set_active_server while the
// list is unchanged.
std::vector<ServerView> server_views(const ServersFile& file) {
    std::vector<ServerView> views;
    views.reserve(file.servers.size());
    for (const Server& server : file.servers) {
        // Fallback only: a value stored on the server wins over the one from its metadata.
        AccessMetadata metadata = access_metadata(server);
        views.push_back(ServerView{
            .name = server.name,
            .host = server.host,
            .address = server.address,
            .protocol = server.protocol,
            .has_credentials = has_credentials(server),
            .trusted = is_trusted_zarn_server(server),
            .protection_score = protection_score(server),
            .expires_at = server.expires_at ? server.expires_at : std::move(metadata.expires_at),
            .subscription_id = server.subscription_id ? server.subscription_id : std::move(metadata.subscription_id),
            .user_id = server.user_id ? server.user_id : std::move(metadata.user_id),
        });
    }
    return views;
}

}  // namespace zarn
