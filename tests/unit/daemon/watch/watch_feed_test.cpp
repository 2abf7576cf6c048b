#include "daemon/watch/watch_feed.hpp"

#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/watch/status_board.hpp"
#include "support/run_to_end.hpp"

namespace zarn {
namespace {

WatchUpdate update(std::uint64_t seq) {
    return {.status = ConnectionStatus::initial(100), .seq = seq, .servers_revision = 0};
}

// Waits of a subscription on an event loop of the test's. Made before the feed, so that
// a wait still parked in it goes before the loop that would resume it.
class Waits {
public:
    void start(WatchFeed::Subscription& subscription) {
        asio::co_spawn(
            io_,
            [this, &subscription]() -> asio::awaitable<void> {
                co_await subscription.wait();
                ++ended_;
            },
            asio::detached);
    }
    // How many have ended, once everything that could run has run.
    int ended() {
        io_.restart();
        io_.run_for(std::chrono::milliseconds(50));
        return ended_;
    }

private:
    asio::io_context io_;
    int ended_ = 0;
};

TEST(WatchFeed, HoldsSixtyFourWatchersAndFreesAPlaceWhenOneLeaves) {
    WatchFeed feed(update(0));
    std::vector<WatchFeed::Subscription> watching;
    for (std::size_t i = 0; i < WatchFeed::max_watchers; ++i) watching.push_back(*feed.subscribe());
    EXPECT_FALSE(feed.subscribe());
    watching.pop_back();
    EXPECT_EQ(feed.watching(), WatchFeed::max_watchers - 1);
    EXPECT_TRUE(feed.subscribe());
}

TEST(WatchFeed, AWatcherStartsFromTheLineOfItsJoiningAndIsWokenOnceForAnyNumberOfNewerOnes) {
    Waits waits;
    WatchFeed feed(update(0));
    feed.publish(update(1));
    std::optional<WatchFeed::Subscription> watcher = feed.subscribe();
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->first().seq, 1u);
    EXPECT_EQ(*watcher->first().text, encode_watch_update(update(1)) + "\n");
    waits.start(*watcher);
    EXPECT_EQ(waits.ended(), 0);  // nothing newer yet
    feed.publish(update(2));
    EXPECT_EQ(waits.ended(), 1);

    // Lines published while the watcher is busy fold into one wake-up, whatever their number.
    feed.publish(update(3));
    feed.publish(update(4));
    waits.start(*watcher);
    EXPECT_EQ(waits.ended(), 2);
    EXPECT_EQ(feed.latest().seq, 4u);
    waits.start(*watcher);
    EXPECT_EQ(waits.ended(), 2);
}

TEST(WatchFeed, AClosedFeedWakesEveryWatcherAndOneJoiningLater) {
    Waits waits;
    WatchFeed feed(update(0));
    std::optional<WatchFeed::Subscription> before = feed.subscribe();
    waits.start(*before);
    feed.close();
    EXPECT_TRUE(feed.closed());
    EXPECT_EQ(waits.ended(), 1);
    std::optional<WatchFeed::Subscription> after = feed.subscribe();
    ASSERT_TRUE(after);
    waits.start(*after);
    EXPECT_EQ(waits.ended(), 2);
}

TEST(StatusBoard, PublishesOnlyRealChangesEachWithTheNextSeq) {
    StatusBoard board(ConnectionStatus::initial(100));
    const auto change = [&](auto edit) {
        testing::run_to_end([&]() -> asio::awaitable<bool> {
            auto access = co_await board.lock();
            edit(access);
            co_return true;
        }());
    };
    change([](StatusBoard::Access&) {});  // looked at, not changed
    EXPECT_EQ(board.feed().latest().seq, 0u);
    change([](StatusBoard::Access& status) { status->message = "changed"; });
    EXPECT_EQ(board.feed().latest().seq, 1u);
    change([](StatusBoard::Access& status) { status.servers_changed(); });
    const WatchUpdate last = std::get<WatchUpdate>(parse_watch_line(*board.feed().latest().text).value());
    EXPECT_EQ(last.seq, 2u);
    EXPECT_EQ(last.servers_revision, 1u);
    EXPECT_EQ(last.status.message, "changed");
}

}  // namespace
}  // namespace zarn
