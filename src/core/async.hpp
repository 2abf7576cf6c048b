#pragma once
// The completion token used at every I/O edge: errors come back as values
// (`auto [error, n] = co_await op(..., use_tuple)`), never as exceptions.

#include <exception>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.hpp"

namespace zarn {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What a coroutine started with co_spawn came to: an exception that escaped it becomes an Error.
template <typename T>
Result<T> spawned_result(std::exception_ptr thrown, Result<T> result) {
    if (!thrown) return result;
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}

}  // namespace zarn
