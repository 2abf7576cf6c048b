#include "catalog_sync.hpp"

#include <fmt/format.h>

#include "blocking.hpp"
#include "catalog_merge.hpp"
#include "daemon_state.hpp"
#include "server_store.hpp"

namespace zarn {
namespace {

// Load, merge and save as one step under the store lock.
asio::awaitable<Result<MergeCounts>> merge_into_store(ServerStore store, RemoteServersFile catalog) {
    const auto held = co_await store.lock->lock();
    Result<ServersFile> file = co_await load_servers(store);
    if (!file) co_return fail(file.error());
    const MergeCounts counts = merge_catalog(*file, std::move(catalog));
    if (Result<void> saved = co_await save_servers(store, *file); !saved) co_return fail(saved.error());
    co_return counts;
}

}  // namespace

asio::awaitable<Result<std::string>> sync_server_catalog(DaemonState state) {
    // The network part first, without the store lock: a slow catalog holds up no import.
    auto download = [settings = state.catalog]() -> Result<RemoteServersFile> {
        Result<std::string> body = fetch_catalog(settings->url, settings->limits, settings->trust);
        if (!body) return fail(body.error());
        Result<RemoteServersFile> catalog = parse_remote_servers_file(*body);
        // Said apart from a broken servers.json, whose error reads alike.
        if (!catalog) return fail(fmt::format("catalog from {} is not valid: {}", settings->url, catalog.error().message));
        return catalog;
    };
    Result<RemoteServersFile> catalog = co_await run_blocking(*state.blocking, std::move(download));
    if (!catalog) co_return fail(catalog.error());
    Result<MergeCounts> counts = co_await merge_into_store(state.store(), std::move(*catalog));
    if (!counts) co_return fail(counts.error());
    co_return merge_summary(*counts);
}

}  // namespace zarn
