#include "daemon/handlers/catalog_handler.hpp"

#include "daemon/catalog/catalog_sync.hpp"
#include "daemon/daemon_state.hpp"

namespace zarn {

// A sync with the daemon's catalog settings and store.
asio::awaitable<Result<IpcResponse>> handle_sync_catalog(DaemonState state) {
    Result<std::string> summary = co_await state.catalog_syncer->sync(state.catalog, state.store());
    if (!summary) co_return fail(summary.error());
    co_return response::Ok{.message = std::move(*summary)};
}

}  // namespace zarn
