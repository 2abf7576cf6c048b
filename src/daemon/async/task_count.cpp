/*
 * Polls on the awaiting coroutine's executor, suspended between looks, so tasks sharing it can go
 * on.
 */
#include "daemon/async/task_count.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/async.hpp"

namespace zarn {

asio::awaitable<void> wait_until(std::function<bool()> done, std::chrono::milliseconds bound) {
    constexpr auto look_again = std::chrono::milliseconds(5);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + bound;
    // Running out of time ends this silently, just as success does.
    while (!done() && std::chrono::steady_clock::now() < until) {
        pause.expires_after(look_again);
        co_await pause.async_wait(use_tuple);
    }
}

asio::awaitable<void> TaskCount::none_running(std::chrono::milliseconds bound) {
    // The lambda's own share keeps the counter alive should the TaskCount go first.
    auto waiting = wait_until([count = count_] { return *count == 0; }, bound);
    co_await std::move(waiting);
}

}  // namespace zarn
