#include "daemon/async/async_event.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(AsyncEvent, ResumesEveryEarlierWaiterAndLetsLaterOnesThrough) {
    asio::io_context io;
    AsyncEvent event;
    int resumed = 0;
    const auto waiter = [&]() -> asio::awaitable<void> {
        co_await event.wait();
        ++resumed;
    };

    for (int i = 0; i < 3; ++i) asio::co_spawn(io, waiter(), asio::detached);
    io.poll();  // every waiter parks
    EXPECT_EQ(resumed, 0);
    EXPECT_FALSE(event.is_set());

    event.set();
    io.restart();
    io.poll();
    EXPECT_EQ(resumed, 3);

    // Once set, a wait completes without anyone setting it again.
    asio::co_spawn(io, waiter(), asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(resumed, 4);
}

}  // namespace
}  // namespace zarn
