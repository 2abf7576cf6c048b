#include "daemon/tunnel/reconnect_schedule.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectSchedule, DoublesWithJitterUpToTheCapAndGivesUpAfterTen) {
    ReconnectSchedule schedule(1000ms);
    const long nominal[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
    for (int i = 0; i < 10; ++i) {
        const std::optional<ReconnectAttempt> attempt = schedule.next();
        ASSERT_TRUE(attempt) << i;
        EXPECT_EQ(attempt->number, i + 1);
        EXPECT_GE(attempt->delay.count(), nominal[i] * 8 / 10) << i;
        EXPECT_LE(attempt->delay.count(), nominal[i] * 12 / 10) << i;
    }
    EXPECT_FALSE(schedule.next());
}

TEST(ReconnectSchedule, AMinuteOfServiceOrTheUsersWordStartsTheCountAgain) {
    ReconnectSchedule schedule(10ms);  // a minute of service is 600 ms here
    for (int i = 0; i < 3; ++i) (void)schedule.next();
    schedule.ended_after(599ms);
    EXPECT_EQ(schedule.next()->number, 4);
    schedule.ended_after(600ms);
    EXPECT_EQ(schedule.next()->number, 1);

    const std::uint64_t generation = schedule.generation();
    const std::shared_ptr<StopSignal> first = schedule.begin(generation);
    const std::shared_ptr<StopSignal> second = schedule.begin(generation);
    EXPECT_TRUE(first->stopped());  // a new recovery ends the one before
    EXPECT_FALSE(second->stopped());
    schedule.cancel();
    EXPECT_TRUE(second->stopped());
    EXPECT_EQ(schedule.next()->number, 1);
}

TEST(ReconnectSchedule, ARecoveryCannotBeginForAClientStartedBeforeTheUsersWord) {
    ReconnectSchedule schedule(10ms);
    const std::uint64_t started = schedule.generation();
    // A connect still on its way to a running client only ends the recovery in progress.
    const std::shared_ptr<StopSignal> waiting = schedule.begin(started);
    schedule.interrupt();
    EXPECT_TRUE(waiting->stopped());
    ASSERT_NE(schedule.begin(started), nullptr);

    // A disconnect or a connect that took over: that client's recovery never begins.
    const std::uint64_t after = schedule.cancel();
    EXPECT_NE(after, started);
    EXPECT_EQ(schedule.begin(started), nullptr);
    EXPECT_EQ(schedule.generation(), after);
    const std::shared_ptr<StopSignal> fresh = schedule.begin(after);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->stopped());
}

TEST(ReconnectSchedule, ShownSecondsRoundUp) {
    EXPECT_EQ(shown_seconds(0ms), 1);
    EXPECT_EQ(shown_seconds(800ms), 1);
    EXPECT_EQ(shown_seconds(1001ms), 2);
    EXPECT_EQ(shown_seconds(30000ms), 30);
}

}  // namespace
}  // namespace zarn
