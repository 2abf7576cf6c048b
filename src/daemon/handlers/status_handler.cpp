#include "daemon/handlers/status_handler.hpp"

#include "daemon/daemon_state.hpp"

namespace zarn {

asio::awaitable<Result<IpcResponse>> handle_status(DaemonState& state) {
    ConnectionStatus copy;
    {
        auto status = co_await state.status->lock();
        copy = *status;
    }
    co_return response::Status{.status = std::move(copy)};
}

}  // namespace zarn
