// zarn_baseline_server: the daemon's socket framing and nothing else. It reads one line
// per connection, answers a fixed status line and closes, without parsing or state, so
// its figures are the floor that zarnd is compared against.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>

#include "stale_socket.hpp"

namespace {

using asio::local::stream_protocol;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Same cap as the daemon puts on a request line.
constexpr std::size_t request_limit = std::size_t{1} << 20;
constexpr std::string_view reply =
    "{\"type\":\"status\",\"state\":\"disconnected\",\"active_server\":null,\"mode\":null,"
    "\"trusted\":false,\"protection_score\":0,\"message\":\"Protection stopped\",\"updated_at\":1765800000}\n";

asio::awaitable<void> serve(stream_protocol::socket socket) {
    std::string request;
    auto [read_error, length] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request, request_limit), '\n', use_tuple);
    // A request ended by EOF instead of a line feed is still answered, as the daemon does.
    if (read_error && read_error != asio::error::eof) co_return;
    co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
    // Closing is the socket's destructor.
}

asio::awaitable<void> accept_loop(stream_protocol::acceptor& acceptor) {
    asio::steady_timer backoff(acceptor.get_executor());
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors or similar: pause rather than spin on the same error.
            fmt::print(stderr, "zarn_baseline_server: accept: {}\n", error.message());
            backoff.expires_after(std::chrono::milliseconds(10));
            co_await backoff.async_wait(use_tuple);
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Minimal server with zarnd's socket framing, answering a fixed status line."};
    std::string socket_path;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("--socket", socket_path, "Unix socket to listen on")->required();
    app.add_option("--threads", threads, "threads running the io_context")->check(CLI::Range(1u, 256u));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help is not an error
    }

    if (!zarn::bench::clear_stale_socket(socket_path, "zarn_baseline_server")) return 1;
    namespace fs = std::filesystem;

    try {
        asio::io_context io(static_cast<int>(threads));
        stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(socket_path));

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const std::error_code&, int) {
            acceptor.close();
            io.stop();
        });
        asio::co_spawn(io, accept_loop(acceptor), asio::detached);

        std::vector<std::thread> workers;
        workers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& worker : workers) worker.join();
    } catch (const std::exception& e) {
        fmt::print(stderr, "zarn_baseline_server: {}: {}\n", socket_path, e.what());
        std::error_code ignored;
        fs::remove(socket_path, ignored);
        return 1;
    }
    std::error_code ignored;
    fs::remove(socket_path, ignored);
    return 0;
}
