#include "dispatch.hpp"

#include <fmt/format.h>

#include "connection_manager.hpp"
#include "daemon_state.hpp"
#include "diagnostics_handler.hpp"
#include "server_handlers.hpp"
#include "status_handler.hpp"

namespace zarn {
namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Requests whose handlers this daemon does not have yet.
asio::awaitable<Result<IpcResponse>> not_available(std::string_view type) {
    co_return fail(fmt::format("{} is not supported by this zarnd yet", type));
}

asio::awaitable<Result<IpcResponse>> handle_connect(DaemonState state, request::Connect request) {
    Result<ConnectionStatus> status = co_await connect(std::move(state), request.mode, std::move(request.options));
    if (!status) co_return fail(status.error());
    co_return response::Status{.status = std::move(*status)};
}

asio::awaitable<Result<IpcResponse>> handle_disconnect(DaemonState state) {
    // Awaited on its own line: GCC 12 mishandles a co_await inside an initializer.
    ConnectionStatus status = co_await disconnect(std::move(state));
    co_return response::Status{.status = std::move(status)};
}

}  // namespace

asio::awaitable<Result<IpcResponse>> dispatch(DaemonState& state, const IpcRequest& request) {
    return std::visit(
        Overloaded{
            [&](const request::Status&) { return handle_status(state); },
            [&](const request::Servers&) { return handle_servers(state); },
            [&](const request::Import& r) { return handle_import(state, r); },
            [&](const request::SelectServer& r) { return handle_select_server(state, r); },
            [&](const request::Connect& r) { return handle_connect(state, r); },
            [&](const request::Disconnect&) { return handle_disconnect(state); },
            [&](const request::Diagnostics&) { return handle_diagnostics(state); },
            [&](const auto& other) { return not_available(other.type); },
        },
        request);
}

}  // namespace zarn
