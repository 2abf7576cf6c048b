/*
 * Lists, imports and selects servers through the store that the daemon state provides. Both
 * changes follow one order: store first, then tell the status, then reply with the server's name.
 */
#include "daemon/handlers/server_handlers.hpp"

#include "daemon/daemon_state.hpp"
#include "daemon/store/server_store.hpp"

namespace zarn {

asio::awaitable<Result<IpcResponse>> handle_servers(DaemonState& state) {
    auto file = co_await load_servers(state.store());
    if (!file) co_return fail(file.error());
    co_return response::Servers{.active = file->active, .servers = server_views(*file)};
}

asio::awaitable<Result<IpcResponse>> handle_import(DaemonState& state, const request::Import& request) {
    auto server = co_await import_tt_link(state.store(), request.link);
    if (!server) co_return fail(server.error());
    // Reached only after the store succeeded, so a refused link leaves the status untouched.
    // Awaited before the reply, so the notification has finished by then.
    co_await state.status->servers_changed();
    co_return response::Ok{.message = "imported " + server->name};
}

asio::awaitable<Result<IpcResponse>> handle_select_server(DaemonState& state, const request::SelectServer& request) {
    auto server = co_await set_active_server(state.store(), request.index);
    if (!server) co_return fail(server.error());
    co_await state.status->servers_changed();
    co_return response::Ok{.message = "selected " + server->name};
}

}  // namespace zarn
