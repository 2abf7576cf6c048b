#pragma once
// A lane for writes where only the newest one matters, such as saving the settings. Its
// one thread runs the jobs in the order they were posted, but a job posted while another
// still waits to start takes that one's place: a burst of posts leaves at most one job
// running and one waiting, and the last one posted is always the last to run. Posting
// never waits for a job.
//
// Unlike a BackgroundLane, going away waits for the running job and the waiting one, so a
// save asked for just before quitting still lands. The wait has a bound, for a disk that
// never answers: past it the waiting job is dropped and a running one ends on its own.
// Jobs therefore own (or share) everything they touch.

#include <chrono>
#include <functional>
#include <memory>

namespace zarn::ui {

class LatestWinsLane {
public:
    explicit LatestWinsLane(std::chrono::milliseconds wait_at_end);
    ~LatestWinsLane();
    LatestWinsLane(const LatestWinsLane&) = delete;
    LatestWinsLane& operator=(const LatestWinsLane&) = delete;

    void post(std::function<void()> job);
    // Waits until every job posted so far has run or been replaced, for up to `timeout`;
    // whether that happened.
    bool wait_until_idle(std::chrono::milliseconds timeout);

    struct Shared;  // the waiting job, shared with the lane's thread

private:
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds wait_at_end_;
};

}  // namespace zarn::ui
