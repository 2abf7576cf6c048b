// Background lanes run blocking work in the order it was posted, and never make their
// owner wait for a job that does not end.

#include "ui/gateways/background_lane.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundLane, OneThreadRunsJobsInTheOrderPosted) {
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    {
        BackgroundLane lane(1);
        for (int i = 0; i < 50; ++i)
            lane.post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            });
        lane.post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order.at(static_cast<std::size_t>(i)), i);
}

TEST(BackgroundLane, SeveralThreadsRunJobsSideBySide) {
    // Each job waits for the other: with one thread this would never finish.
    BackgroundLane lane(2);
    std::promise<void> first;
    std::promise<void> second;
    auto first_seen = first.get_future().share();
    auto second_seen = second.get_future().share();
    std::promise<bool> both;
    lane.post([&, second_seen] {
        first.set_value();
        both.set_value(second_seen.wait_for(10s) == std::future_status::ready);
    });
    lane.post([&, first_seen] {
        (void)first_seen.wait_for(10s);
        second.set_value();
    });
    auto result = both.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

// A job about to end (a request to a daemon that is not there) ends before the lane is
// gone: its thread must not be left in the network code while the program ends.
TEST(BackgroundLane, GoingAwayLetsARunningJobThatEndsSoonEnd) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::promise<void>>();
    auto lane = std::make_unique<BackgroundLane>(1);
    lane->post([ended, started] {
        started->set_value();
        std::this_thread::sleep_for(200ms);
        *ended = true;
    });
    started->get_future().wait();
    lane.reset();
    EXPECT_TRUE(*ended);
}

TEST(BackgroundLane, GoingAwayWaitsOnlyBrieflyForARunningJobAndRunsNoQueuedOne) {
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    auto queued_ran = std::make_shared<std::atomic<bool>>(false);
    auto lane = std::make_unique<BackgroundLane>(1);
    lane->post([release_seen = release->get_future().share(), started] {
        started->set_value();
        release_seen.wait();
    });
    lane->post([queued_ran] { *queued_ran = true; });
    started->get_future().wait();

    const auto before = std::chrono::steady_clock::now();
    lane.reset();  // the first job is still blocked
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    release->set_value();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(*queued_ran);
}

TEST(ResultInbox, DeliversInOrderAndWakesTheWindowEachTime) {
    std::atomic<int> wakes = 0;
    ResultInbox inbox([&] { ++wakes; });
    std::vector<int> applied;
    for (int i = 0; i < 3; ++i) inbox.deliver([&, i] { applied.push_back(i); });
    EXPECT_EQ(wakes, 3);
    for (auto& apply : inbox.take_all()) apply();
    EXPECT_EQ(applied, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(inbox.take_all().empty());

    inbox.stop_waking();
    inbox.deliver([] {});
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(inbox.take_all().size(), 1u);
}

}  // namespace
}  // namespace zarn::ui
