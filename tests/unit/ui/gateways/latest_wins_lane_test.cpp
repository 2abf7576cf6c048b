// The settings lane: posting never waits, a burst leaves one job running and the newest
// waiting, the order holds, and going away waits for what was posted, within its bound.

#include "ui/gateways/latest_wins_lane.hpp"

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

// What the jobs ran, in order; a job can be held until released. Jobs share the
// recorder, so a job still running after its lane has gone touches nothing freed.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    std::function<void()> job(int value, bool held = false) {
        return [self = shared_from_this(), value, held] {
            if (held) {
                self->started_.set_value();
                (void)self->released_.wait_for(10s);  // bounded: a broken lane fails, never hangs
            }
            std::lock_guard lock(self->mutex_);
            self->ran_.push_back(value);
        };
    }
    void wait_started() { ASSERT_EQ(started_.get_future().wait_for(10s), std::future_status::ready); }
    void release() { release_.set_value(); }
    std::vector<int> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

private:
    std::promise<void> started_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::mutex mutex_;
    std::vector<int> ran_;
};

TEST(LatestWinsLane, PostingNeverWaitsAndABurstLeavesOnlyTheNewestWaiting) {
    const auto recorder = std::make_shared<Recorder>();
    LatestWinsLane lane(10s);
    lane.post(recorder->job(0, true));
    recorder->wait_started();
    for (int i = 1; i <= 20; ++i) lane.post(recorder->job(i));
    // Every post returned while the first job was still held.
    EXPECT_EQ(recorder->ran(), std::vector<int>{});
    EXPECT_FALSE(lane.wait_until_idle(0ms));
    recorder->release();
    ASSERT_TRUE(lane.wait_until_idle(10s));
    EXPECT_EQ(recorder->ran(), (std::vector<int>{0, 20}));
}

TEST(LatestWinsLane, JobsRunInTheOrderPostedEndingWithTheLast) {
    const auto recorder = std::make_shared<Recorder>();
    LatestWinsLane lane(10s);
    for (int i = 1; i <= 500; ++i) lane.post(recorder->job(i));
    ASSERT_TRUE(lane.wait_until_idle(10s));
    const std::vector<int> ran = recorder->ran();
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), 500);
    for (std::size_t i = 1; i < ran.size(); ++i) EXPECT_LT(ran[i - 1], ran[i]);
}

TEST(LatestWinsLane, GoingAwayWaitsForTheRunningJobAndTheOneWaiting) {
    const auto recorder = std::make_shared<Recorder>();
    auto lane = std::make_unique<LatestWinsLane>(10s);
    lane->post(recorder->job(0, true));
    recorder->wait_started();
    lane->post(recorder->job(1));
    lane->post(recorder->job(2));
    std::thread releaser([recorder] {
        std::this_thread::sleep_for(100ms);
        recorder->release();
    });
    lane.reset();  // returns only once both have run
    EXPECT_EQ(recorder->ran(), (std::vector<int>{0, 2}));
    releaser.join();
}

TEST(LatestWinsLane, GoingAwayGivesUpOnAJobThatDoesNotEndWithinTheBound) {
    const auto recorder = std::make_shared<Recorder>();
    auto lane = std::make_unique<LatestWinsLane>(200ms);
    lane->post(recorder->job(0, true));
    recorder->wait_started();
    lane->post(recorder->job(1));

    const auto before = std::chrono::steady_clock::now();
    lane.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    recorder->release();
    // The held job still ends on its own; the one that waited was dropped.
    for (int i = 0; i < 1000 && recorder->ran().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder->ran(), std::vector<int>{0});
}

}  // namespace
}  // namespace zarn::ui
