/*
 * Passes connect and disconnect requests on to the connection manager and wraps the status that
 * comes back in a response. A failed connect is also written to the event log as a warning before
 * the error is returned.
 */
#include "daemon/handlers/connection_handlers.hpp"

#include "daemon/daemon_state.hpp"
#include "daemon/tunnel/connection_manager.hpp"

namespace zarn {

asio::awaitable<Result<IpcResponse>> handle_connect(DaemonState state, request::Connect request,
                                                    std::shared_ptr<StopSignal> client_gone) {
    // Copied out first, because `state` is moved into connect() and the failure branch still needs
    // the log.
    const std::shared_ptr<EventLog> events = state.events;
    Result<ConnectionStatus> status =
        co_await connect(std::move(state), request.mode, std::move(request.options), std::move(client_gone));
    if (!status) {
        events->warning("connect failed: " + status.error().one_line());
        co_return fail(status.error());
    }
    co_return response::Status{.status = std::move(*status)};
}

asio::awaitable<Result<IpcResponse>> handle_disconnect(DaemonState state) {
    // Awaited on its own line (docs/hacking.md, "GCC 12 and co_await").
    ConnectionStatus status = co_await disconnect(std::move(state));
    co_return response::Status{.status = std::move(status)};
}

}  // namespace zarn
