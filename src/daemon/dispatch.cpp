/*
 * Picks the handler for a request by its type and returns that handler's coroutine for the caller
 * to await. The handlers defined here wrap an operation's outcome into a reply: a status, a
 * message, or the error passed on. Handlers from elsewhere are called directly.
 */
#include "dispatch.hpp"

#include "connection_manager.hpp"
#include "daemon_state.hpp"
#include "catalog_sync.hpp"
#include "diagnostics_handler.hpp"
#include "server_handlers.hpp"
#include "status_handler.hpp"

namespace zarn {
namespace {

// Joins several lambdas into one object whose call operator is overloaded on the request type, as
// std::visit needs.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Takes its arguments by value: the coroutine's frame then owns them across suspensions, whatever
// becomes of the references dispatch() was given.
asio::awaitable<Result<IpcResponse>> handle_connect(DaemonState state, request::Connect request) {
    // Kept aside because `state` is moved into connect() on the next line, and the log is still
    // needed if that fails.
    const std::shared_ptr<EventLog> events = state.events;
    Result<ConnectionStatus> status = co_await connect(std::move(state), request.mode, std::move(request.options));
    if (!status) {
        events->warning("connect failed: " + status.error().one_line());
        co_return fail(status.error());
    }
    co_return response::Status{.status = std::move(*status)};
}

asio::awaitable<Result<IpcResponse>> handle_disconnect(DaemonState state) {
    // Awaited on its own line: GCC 12 mishandles a co_await inside an initializer.
    ConnectionStatus status = co_await disconnect(std::move(state));
    co_return response::Status{.status = std::move(status)};
}

asio::awaitable<Result<IpcResponse>> handle_sync_catalog(DaemonState state) {
    Result<std::string> summary = co_await sync_server_catalog(std::move(state));
    if (!summary) co_return fail(summary.error());
    co_return response::Ok{.message = std::move(*summary)};
}

}  // namespace

asio::awaitable<Result<IpcResponse>> dispatch(DaemonState& state, const IpcRequest& request) {
    // The lambdas are not coroutines themselves; they only call one and return it. A co_await
    // inside them would read their captures after this temporary object is gone. All must return
    // the same type, and a request type that none accepts does not compile.
    return std::visit(
        Overloaded{
            [&](const request::Status&) { return handle_status(state); },
            [&](const request::Servers&) { return handle_servers(state); },
            [&](const request::Import& r) { return handle_import(state, r); },
            [&](const request::SelectServer& r) { return handle_select_server(state, r); },
            [&](const request::Connect& r) { return handle_connect(state, r); },
            [&](const request::Disconnect&) { return handle_disconnect(state); },
            [&](const request::Diagnostics&) { return handle_diagnostics(state); },
            [&](const request::SyncCatalog&) { return handle_sync_catalog(state); },
        },
        request);
}

}  // namespace zarn
