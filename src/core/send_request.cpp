/*
 * Sends one request as a JSON line and parses the line that comes back, stopping at the first
 * failure. Failures up to and including the connect go through daemon_unreachable, which names the
 * socket path; later ones carry the system error alone, or whatever parse_response reports. The
 * blocking form runs the same coroutine on a private io_context.
 */
#include "core/send_request.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "core/async.hpp"
#include "core/line_io.hpp"
#include "core/text.hpp"

namespace zarn {

Error daemon_unreachable(const std::filesystem::path& socket_path, const std::error_code& code) {
    return Error::from_system("zarnd is not reachable at " + display_path(socket_path), code);
}

// Both parameters are taken by value so that the coroutine frame owns them across suspensions;
// `unreachable` can then hold the path by reference.
asio::awaitable<Result<IpcResponse>> send_request(std::filesystem::path socket_path, IpcRequest request) {
    const std::string line = encode_request(request) + "\n";
    const auto unreachable = [&](const std::error_code& code) { return daemon_unreachable(socket_path, code); };

    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(socket_path.native());
    } catch (const std::system_error& error) {  // a path too long for a socket address
        co_return fail(unreachable(error.code()));
    }
    if (auto [error] = co_await socket.async_connect(endpoint, use_tuple); error) co_return fail(unreachable(error));

    if (auto [error, written] = co_await asio::async_write(socket, asio::buffer(line), use_tuple); error)
        co_return fail(Error::system(error));

    LineRead reply = co_await read_line(socket);
    if (reply.error) co_return fail(Error::system(reply.error));
    co_return parse_response(trim_unicode_space(reply.line));
}

Result<IpcResponse> send_request_blocking(const std::filesystem::path& socket_path, const IpcRequest& request) {
    asio::io_context io;
    Result<IpcResponse> result = fail("the exchange did not finish");
    asio::co_spawn(io, send_request(socket_path, request), [&](std::exception_ptr thrown, Result<IpcResponse> outcome) {
        result = spawned_result(thrown, std::move(outcome));
    });
    // Returns once the coroutine has ended and its handler has filled `result`, so the handler's
    // reference to that local stays valid.
    io.run();
    return result;
}

}  // namespace zarn
