/*
 * Drives the coroutine lock from two sides: four threads push 200 coroutines through a guarded
 * counter to show that holders exclude each other, and one thread checks that waiters get the lock
 * in the order they asked. In both tests a holder suspends while it owns the lock, because
 * exclusion that held only between suspensions would otherwise go unnoticed.
 */
#include "daemon/async/async_mutex.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(AsyncMutex, HoldersExcludeEachOtherAcrossSuspensionsOnManyThreads) {
    asio::io_context io;
    Guarded<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    constexpr int tasks = 200;

    for (int i = 0; i < tasks; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto value = co_await counter.lock();
                if (inside.fetch_add(1) != 0) ++overlaps;
                const int seen = *value;
                // The old value is already read and not yet written back. A second holder let in
                // here would read the same number, both would store seen + 1, and the final count
                // would fall short of 200.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // give others a turn
                *value = seen + 1;
                inside.fetch_sub(1);
            },
            asio::detached);
    }
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    // Destroying a jthread joins it, so the results below are read after every run() has returned.
    threads.clear();

    EXPECT_EQ(overlaps.load(), 0);
    asio::io_context check;
    asio::co_spawn(
        check, [&]() -> asio::awaitable<void> { EXPECT_EQ(*co_await counter.lock(), tasks); }, asio::detached);
    check.run();
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<int> order;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto held = co_await mutex.lock();
            // Let every waiter queue up behind us before we let go.
            for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        },
        asio::detached);
    for (int id = 0; id < 5; ++id) {
        asio::co_spawn(
            io,
            [&, id]() -> asio::awaitable<void> {
                auto held = co_await mutex.lock();
                order.push_back(id);
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            },
            asio::detached);
    }
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace zarn
