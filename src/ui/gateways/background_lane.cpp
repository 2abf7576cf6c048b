#include "ui/gateways/background_lane.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

namespace zarn::ui {

struct BackgroundLane::Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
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
        }
        job();
    }
}

}  // namespace

BackgroundLane::BackgroundLane(std::size_t threads) : shared_(std::make_shared<Shared>()) {
    // Detached: a thread stuck in a request without a time limit must not hold up the
    // window's closing. Each thread keeps the shared queue alive for as long as it runs.
    for (std::size_t i = 0; i < threads; ++i) std::thread([shared = shared_] { work(shared); }).detach();
}

BackgroundLane::~BackgroundLane() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->jobs.clear();
    }
    shared_->ready.notify_all();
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
