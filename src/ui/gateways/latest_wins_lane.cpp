#include "ui/gateways/latest_wins_lane.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace zarn::ui {

struct LatestWinsLane::Shared {
    std::mutex mutex;
    std::condition_variable changed;  // a job posted or finished, or the lane going away
    std::function<void()> waiting;    // empty: none
    bool running = false;
    bool stopping = false;
};

namespace {

void work(const std::shared_ptr<LatestWinsLane::Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->stopping || shared->waiting; });
        if (!shared->waiting) return;
        std::function<void()> job = std::exchange(shared->waiting, nullptr);
        shared->running = true;
        lock.unlock();
        job();
        job = nullptr;  // what it held goes before the lane counts as idle
        lock.lock();
        shared->running = false;
        shared->changed.notify_all();
    }
}

}  // namespace

LatestWinsLane::LatestWinsLane(std::chrono::milliseconds wait_at_end)
    : shared_(std::make_shared<Shared>()), wait_at_end_(wait_at_end) {
    // Detached: a write stuck on a dead disk must not keep the program from ending once
    // the bound has passed. The thread keeps the shared state alive for as long as it runs.
    std::thread([shared = shared_] { work(shared); }).detach();
}

LatestWinsLane::~LatestWinsLane() {
    (void)wait_until_idle(wait_at_end_);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->waiting = nullptr;
    }
    shared_->changed.notify_all();
}

void LatestWinsLane::post(std::function<void()> job) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->waiting = std::move(job);
    }
    shared_->changed.notify_all();
}

bool LatestWinsLane::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return !shared_->running && !shared_->waiting; });
}

}  // namespace zarn::ui
