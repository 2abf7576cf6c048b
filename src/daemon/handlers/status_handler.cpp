/*
 * Answers a status request with a value awaited from the shared status object, and refuses a watch
 * that arrives through the dispatch table.
 */
#include "daemon/handlers/status_handler.hpp"

#include "daemon/daemon_state.hpp"

namespace zarn {

asio::awaitable<Result<IpcResponse>> handle_status(DaemonState& state) {
    auto reading = state.status->read();
    ConnectionStatus status = co_await std::move(reading);
    co_return response::Status{.status = std::move(status)};
}

asio::awaitable<Result<IpcResponse>> handle_watch_elsewhere() {
    co_return fail("watch is served only on a connection of its own");
}

}  // namespace zarn
