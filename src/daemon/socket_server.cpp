#include "socket_server.hpp"

#include <chrono>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "async.hpp"
#include "line_io.hpp"
#include "text.hpp"

namespace zarn {
namespace fs = std::filesystem;
using asio::local::stream_protocol;

namespace {

// Accept failures that say "not now" rather than "never": running out of descriptors or
// buffers, or a client that gave up while queued. A burst of clients must not end the VPN daemon.
bool is_transient_accept_error(const std::error_code& error) {
    // Asio reports system errors in a category of its own, not std::system_category().
    if (error.category() != asio::error::get_system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
            return true;
        default:
            return false;
    }
}

constexpr auto transient_accept_pause = std::chrono::milliseconds(50);

}  // namespace

asio::awaitable<Result<void>> accept_loop(stream_protocol::acceptor& acceptor, DaemonState state) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (!error) {
            asio::co_spawn(executor, handle_stream(std::move(socket), state), asio::detached);
            continue;
        }
        if (!is_transient_accept_error(error))
            co_return fail(Error::from_system("cannot accept connections", error));
        pause.expires_after(transient_accept_pause);
        co_await pause.async_wait(use_tuple);
    }
}

asio::awaitable<void> handle_stream(stream_protocol::socket socket, DaemonState state) {
    const LineRead read = co_await read_line(socket, max_request_line);
    // Not valid UTF-8, empty, not JSON or not a request: no reply, nothing logged.
    if (read.error || !is_valid_utf8(read.line)) co_return;
    Result<IpcRequest> request = parse_request(trim_unicode_space(read.line));
    if (!request) co_return;

    const std::string reply = encode_response(co_await state.handle(std::move(*request))) + "\n";
    if (auto [error, written] = co_await asio::async_write(socket, asio::buffer(reply), use_tuple); error) co_return;
    std::error_code ignored;
    socket.close(ignored);  // ends both directions; a second request on it is never read
}

}  // namespace zarn
