#include "ui/gateways/background_lane.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

namespace zarn::ui {

struct BackgroundLane::Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable finished;  // a job ended
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool stopping = false;
};

namespace {

void work(const std::shared_ptr<BackgroundLane::Shared>& shared) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->ready.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
            if (shared->stopping) return;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            ++shared->running;
        }
        job();
        job = nullptr;  // what it held goes before it counts as ended
        std::lock_guard lock(shared->mutex);
        --shared->running;
        shared->finished.notify_all();
    }
}

}  // namespace

BackgroundLane::BackgroundLane(std::size_t threads) : shared_(std::make_shared<Shared>()) {
    // Detached: a thread stuck in a request without a time limit must not hold up the
    // window's closing. Each thread keeps the shared queue alive for as long as it runs.
    for (std::size_t i = 0; i < threads; ++i) std::thread([shared = shared_] { work(shared); }).detach();
}

BackgroundLane::~BackgroundLane() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->jobs.clear();
    shared_->ready.notify_all();
    // A job that ends soon (a request to a daemon that is not there) is let end before the
    // program can: a thread still in the network code while the program's statics are torn
    // down would crash it on the way out. One that hangs is left to end on its own.
    shared_->finished.wait_for(lock, running_job_grace, [&] { return shared_->running == 0; });
}

void BackgroundLane::post(std::function<void()> job) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->ready.notify_one();
}

ResultInbox::ResultInbox(std::function<void()> wake) : wake_(std::move(wake)) {}

void ResultInbox::deliver(Applier applier) {
    // Woken under the lock, so that no wake can follow stop_waking().
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(applier));
    if (wake_) wake_();
}

std::vector<ResultInbox::Applier> ResultInbox::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(results_, {});
}

void ResultInbox::stop_waking() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

}  // namespace zarn::ui
