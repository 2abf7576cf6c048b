/*
 * Routes each request to its handler by the alternative its variant holds, and turns the outcome
 * into a reply. DaemonState::handle awaits dispatch, which picks the handler and hands back that
 * handler's coroutine. A handler's failure comes back as an error value and becomes an error
 * response here.
 */
#include "daemon/handlers/dispatch.hpp"

#include "daemon/daemon_state.hpp"
#include "daemon/handlers/catalog_handler.hpp"
#include "daemon/handlers/connection_handlers.hpp"
#include "daemon/handlers/diagnostics_handler.hpp"
#include "daemon/handlers/exclusion_handlers.hpp"
#include "daemon/handlers/server_handlers.hpp"
#include "daemon/handlers/status_handler.hpp"

namespace zarn {
namespace {

// Merges the lambdas' call operators into one overload set for std::visit, so a request type that
// no lambda accepts fails to compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

// Not a coroutine itself: the lambdas and their table are gone once it returns, while the
// handler's coroutine keeps references to state and request. Both must outlive the await.
asio::awaitable<Result<IpcResponse>> dispatch(DaemonState& state, const IpcRequest& request,
                                              const std::shared_ptr<StopSignal>& client_gone, Caller caller) {
    const Overloaded handlers{
        [&](const request::Status&) { return handle_status(state); },
        [&](const request::Servers&) { return handle_servers(state); },
        [&](const request::Import& r) { return handle_import(state, r); },
        [&](const request::SelectServer& r) { return handle_select_server(state, r); },
        [&](const request::Connect& r) { return handle_connect(state, r, client_gone); },
        [&](const request::Disconnect&) { return handle_disconnect(state); },
        [&](const request::Diagnostics&) { return handle_diagnostics(state); },
        [&](const request::SyncCatalog&) { return handle_sync_catalog(state); },
        [&](const request::Watch&) { return handle_watch_elsewhere(); },
        [&](const request::Exclude& r) { return handle_exclude(state, r, caller); },
        [&](const request::Excluded&) { return handle_excluded(state, caller); },
    };
    return std::visit(handlers, request);
}

// Defined here rather than beside DaemonState, so the state, which every room shares,
// does not depend on the handlers that use it.
asio::awaitable<IpcResponse> DaemonState::handle(IpcRequest request, std::shared_ptr<StopSignal> client_gone,
                                                 Caller caller) {
    // request is this coroutine's own parameter, so it lives in the frame until the handler
    // finishes.
    Result<IpcResponse> outcome = co_await dispatch(*this, request, client_gone, caller);
    if (!outcome) co_return response::Error{.message = std::move(outcome.error().message)};
    co_return std::move(*outcome);
}

}  // namespace zarn
