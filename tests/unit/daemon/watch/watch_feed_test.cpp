/*
 * Checks how the watch feed shares out its places among user ids, how its lines wake those who
 * wait for them, and how the status board fills it. A subscription holds its place while it lives,
 * unless the feed takes the place back because the client has hung up. Waits are coroutines on a
 * loop that moves only when a test asks how many have ended. The last test goes through the board,
 * whose edits under its lock become numbered lines in the feed.
 */
#include "daemon/watch/watch_feed.hpp"

#include <expected>
#include <memory>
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
        // The coroutine is only queued here and first runs inside ended(), so whatever a test does
        // to the feed in between comes before wait() is called. The subscription is held by
        // reference and must outlive its wait.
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
        // A loop that ran out of work stays stopped, and without the restart the next run would
        // return at once. The time bound lets a wait that is still parked count as not ended. The
        // count is never reset, so a second finished wait reads as 2.
        io_.restart();
        io_.run_for(std::chrono::milliseconds(50));
        return ended_;
    }

private:
    asio::io_context io_;
    int ended_ = 0;
};

// A watcher of `uid` whose client is there until `gone` says otherwise.
WatchFeed::Watcher of(uid_t uid, std::shared_ptr<bool> gone = std::make_shared<bool>(false)) {
    return {.uid = uid, .hung_up = [gone] { return *gone; }};
}

TEST(WatchFeed, HoldsSixtyFourWatchersAndFreesAPlaceWhenOneLeaves) {
    WatchFeed feed(update(0));
    std::vector<WatchFeed::Subscription> watching;
    // Four users' full shares.
    for (std::size_t i = 0; i < WatchFeed::max_watchers; ++i)
        watching.push_back(*feed.subscribe(of(static_cast<uid_t>(i % 4))));
    // Uid 7 holds nothing yet, so this refusal comes from the feed's total and not from a user's
    // share.
    EXPECT_EQ(feed.subscribe(of(7)).error(), WatchFeed::Refusal::full);
    watching.pop_back();
    EXPECT_EQ(feed.watching(), WatchFeed::max_watchers - 1);
    EXPECT_TRUE(feed.subscribe(of(7)));
}

TEST(WatchFeed, NoUserTakesMoreThanItsShareAndRootKeepsPlacesNoUserCanTake) {
    struct Case {
        std::vector<uid_t> held;  // one place each
        uid_t asking;
        std::optional<WatchFeed::Refusal> refused;
    };
    const std::vector<uid_t> one_user_full(WatchFeed::max_watchers_per_user, 1000);
    std::vector<uid_t> users_full;  // every place but root's, by users 1000, 1001, …
    // Integer division gives one uid to each run of max_watchers_per_user places: the first run
    // goes to 1000, the next to 1001.
    for (std::size_t i = 0; i < WatchFeed::max_watchers - WatchFeed::kept_for_root; ++i)
        users_full.push_back(static_cast<uid_t>(1000 + i / WatchFeed::max_watchers_per_user));
    std::vector<uid_t> all_full = users_full;
    all_full.insert(all_full.end(), WatchFeed::kept_for_root, 0);
    // A refusal of user_full means the asker's own share is used up; full means no place is left
    // for that asker, as for uid 1004 while root's places stand empty. Root is refused only once
    // every place is held.
    const Case cases[] = {
        {one_user_full, 1000, WatchFeed::Refusal::user_full},
        {one_user_full, 1001, std::nullopt},  // the desktop's user beside a greedy one
        {one_user_full, 0, std::nullopt},
        {users_full, 1004, WatchFeed::Refusal::full},
        {users_full, 0, std::nullopt},
        {all_full, 0, WatchFeed::Refusal::full},
        {std::vector<uid_t>(WatchFeed::max_watchers - 1, 0), 0, std::nullopt},  // root's share is all of them
        {std::vector<uid_t>(WatchFeed::max_watchers, 0), 0, WatchFeed::Refusal::full},
    };
    for (const Case& one : cases) {
        WatchFeed feed(update(0));
        std::vector<WatchFeed::Subscription> watching;
        for (const uid_t uid : one.held) watching.push_back(*feed.subscribe(of(uid)));
        const auto asked = feed.subscribe(of(one.asking));
        SCOPED_TRACE(::testing::Message() << one.held.size() << " held, uid " << one.asking << " asking");
        if (one.refused) {
            ASSERT_FALSE(asked);
            EXPECT_EQ(asked.error(), *one.refused);
        } else {
            EXPECT_TRUE(asked);
        }
    }
}

TEST(WatchFeed, AFullFeedTakesBackThePlacesOfClientsThatHungUpBeforeTheirLoopsHeard) {
    Waits waits;
    WatchFeed feed(update(0));
    std::vector<std::shared_ptr<bool>> gone;
    std::vector<std::optional<WatchFeed::Subscription>> watching;
    for (std::size_t i = 0; i < WatchFeed::max_watchers_per_user; ++i) {
        gone.push_back(std::make_shared<bool>(false));
        watching.emplace_back(*feed.subscribe(of(1000, gone.back())));
    }
    ASSERT_FALSE(feed.subscribe(of(1000)));
    *gone[3] = true;
    waits.start(*watching[3]);
    std::expected<WatchFeed::Subscription, WatchFeed::Refusal> newcomer = feed.subscribe(of(1000));
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(waits.ended(), 1);  // its loop is woken to end
    // Its own leaving later frees nobody else's place.
    watching[3].reset();
    // The newcomer already has the place, so the count stays at the full share. Freeing it a
    // second time would show one less and let a further watcher in.
    EXPECT_EQ(feed.watching(), WatchFeed::max_watchers_per_user);
    EXPECT_FALSE(feed.subscribe(of(1000)));
}

TEST(WatchFeed, AWatcherStartsFromTheLineOfItsJoiningAndIsWokenOnceForAnyNumberOfNewerOnes) {
    Waits waits;
    WatchFeed feed(update(0));
    feed.publish(update(1));
    std::expected<WatchFeed::Subscription, WatchFeed::Refusal> watcher = feed.subscribe(of(1000));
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
    std::expected<WatchFeed::Subscription, WatchFeed::Refusal> before = feed.subscribe(of(1000));
    waits.start(*before);
    // The wait queued above first runs in the count below, so it must end on a feed that is
    // already closed.
    feed.close();
    EXPECT_TRUE(feed.closed());
    EXPECT_EQ(waits.ended(), 1);
    std::expected<WatchFeed::Subscription, WatchFeed::Refusal> after = feed.subscribe(of(1000));
    ASSERT_TRUE(after);
    waits.start(*after);
    EXPECT_EQ(waits.ended(), 2);
}

TEST(StatusBoard, PublishesOnlyRealChangesEachWithTheNextSeq) {
    StatusBoard board(ConnectionStatus::initial(100));
    const auto change = [&](auto edit) {
        // The coroutine uses the lambda's captures, which last because run_to_end finishes within
        // this expression. The access is gone by then too, so the lock is free for the next
        // change.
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
    // Reading the published line back checks what watchers get: the message set one step earlier
    // is still there beside the new revision.
    const WatchUpdate last = std::get<WatchUpdate>(parse_watch_line(*board.feed().latest().text).value());
    EXPECT_EQ(last.seq, 2u);
    EXPECT_EQ(last.servers_revision, 1u);
    EXPECT_EQ(last.status.message, "changed");
}

}  // namespace
}  // namespace zarn
