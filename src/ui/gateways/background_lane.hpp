#pragma once
// Blocking work away from the thread that draws. A lane runs the jobs posted to it on
// threads of its own, started in the order they were posted; with one thread, they also
// finish in that order. An inbox carries what the jobs produced back to the drawing
// thread, which applies it at the start of a frame.
//
// A job may block for a long time (a daemon request has no time limit), so a lane waits
// for its jobs only briefly when it goes away: it drops the queued ones, gives a running
// one `running_job_grace` to end, and past that lets it end on its own. Jobs therefore
// own (or share) everything they touch.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zarn::ui {

class BackgroundLane {
public:
    static constexpr auto running_job_grace = std::chrono::seconds(1);

    explicit BackgroundLane(std::size_t threads);
    ~BackgroundLane();
    BackgroundLane(const BackgroundLane&) = delete;
    BackgroundLane& operator=(const BackgroundLane&) = delete;

    void post(std::function<void()> job);

    struct Shared;  // the queue, shared with the lane's threads

private:
    std::shared_ptr<Shared> shared_;
};

// Results on their way to the drawing thread: closures that change the application's
// state, applied there in the order they arrived.
class ResultInbox {
public:
    using Applier = std::function<void()>;

    // `wake` is called after each delivery, from the delivering thread, so a window that
    // sleeps until the next event draws the result at once.
    explicit ResultInbox(std::function<void()> wake);

    void deliver(Applier applier);
    std::vector<Applier> take_all();
    // After this, deliveries are still kept but wake nobody (the window is gone).
    void stop_waking();

private:
    std::mutex mutex_;
    std::vector<Applier> results_;
    std::function<void()> wake_;
};

}  // namespace zarn::ui
