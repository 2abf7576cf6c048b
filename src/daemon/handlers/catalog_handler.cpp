#include "daemon/handlers/catalog_handler.hpp"

#include "daemon/catalog/catalog_sync.hpp"
#include "daemon/daemon_state.hpp"

namespace zarn {

// A sync with the daemon's catalog settings and store.
asio::awaitable<Result<IpcResponse>> handle_sync_catalog(DaemonState state) {
    // The download would only be refused by our own rules, after its full time limit.
    bool client_running = false;
    {
        auto slot = co_await state.child->lock();
        client_running = slot->process != nullptr;
    }
    if (state.kill_switch->in_place() && !client_running)
        co_return fail(
            "catalog sync is not possible while the kill switch is blocking traffic; connect or disconnect first");
    Result<std::string> summary = co_await state.catalog_syncer->sync(state.catalog, state.store());
    if (!summary) co_return fail(summary.error());
    co_await state.status->servers_changed();
    co_return response::Ok{.message = std::move(*summary)};
}

}  // namespace zarn
