#pragma once
// Runs one coroutine to its end on a fresh event loop, for tests and benchmarks that
// call the daemon's asynchronous operations one at a time.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace zarn::testing {

template <typename T>
T run_to_end(asio::awaitable<T> operation) {
    asio::io_context io;
    std::optional<T> outcome;
    std::exception_ptr thrown;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
        thrown = error;
        if (!error) outcome = std::move(value);
    });
    io.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*outcome);
}

}  // namespace zarn::testing
