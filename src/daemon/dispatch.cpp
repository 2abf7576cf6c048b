#include "dispatch.hpp"

#include <fmt/format.h>

#include "daemon_state.hpp"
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

}  // namespace

asio::awaitable<Result<IpcResponse>> dispatch(DaemonState& state, const IpcRequest& request) {
    return std::visit(
        Overloaded{
            [&](const request::Status&) { return handle_status(state); },
            [&](const request::Servers&) { return handle_servers(state); },
            [&](const request::Import& r) { return handle_import(state, r); },
            [&](const request::SelectServer& r) { return handle_select_server(state, r); },
            [&](const auto& other) { return not_available(other.type); },
        },
        request);
}

}  // namespace zarn
