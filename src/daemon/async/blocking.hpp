#pragma once
// Blocking work (file calls) runs on a thread pool and is awaited, so no
// thread of the event loop ever waits on the disk or the network.

#include <exception>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"

namespace zarn {

// Runs `work` (returning a Result) on `pool`; the caller resumes on its own executor.
template <typename Work>
auto run_blocking(asio::thread_pool& pool, Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
    using Outcome = std::invoke_result_t<Work&>;
    // Named, not a temporary in the co_await (docs/hacking.md, "GCC 12 and co_await").
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<Outcome> { co_return work(); };
    auto [thrown, outcome] = co_await asio::co_spawn(pool, std::move(task), use_tuple);
    co_return spawned_result(thrown, std::move(outcome));
}

}  // namespace zarn
