/*
 * Checks that stop callbacks run once however often the stop is repeated, are dropped with their
 * registration, and run at once when registered late. The second test shows that stopping a round
 * reaches those who had joined by then and leaves later ones alone.
 */
#include "daemon/async/stop_signal.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(StopSignal, RunsEachLiveCallbackOnceAndLateOnesAtOnce) {
    StopSignal signal;
    int kept = 0;
    int ended = 0;
    const StopSignal::Registration keep = signal.on_stop([&] { ++kept; });
    std::optional<StopSignal::Registration> end(signal.on_stop([&] { ++ended; }));
    end.reset();  // no longer wanted: never run
    EXPECT_FALSE(signal.stopped());

    signal.stop();
    signal.stop();
    EXPECT_TRUE(signal.stopped());
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(ended, 0);

    // Registered after the stop: it would wait for ever, so it runs now.
    int late = 0;
    const StopSignal::Registration after = signal.on_stop([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(StopRounds, StopsWhoJoinedBeforeAndNobodyAfter) {
    StopRounds rounds;
    const auto first = rounds.join();
    const auto second = rounds.join();
    rounds.stop_all();
    // Joined between the two stop_all() calls, so the second one trips it.
    const auto later = rounds.join();
    EXPECT_TRUE(first->stopped());
    EXPECT_TRUE(second->stopped());
    EXPECT_FALSE(later->stopped());
    rounds.stop_all();
    EXPECT_TRUE(later->stopped());
}

}  // namespace
}  // namespace zarn
