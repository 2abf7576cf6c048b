#pragma once
// The completion token used at every I/O edge: errors come back as values
// (`auto [error, n] = co_await op(..., use_tuple)`), never as exceptions.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace zarn {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace zarn
