#include "daemon/watch/watch_feed.hpp"

#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "daemon/async/task_count.hpp"

namespace zarn {
namespace {

WatchFeed::Line line_of(const WatchUpdate& update) {
    return WatchFeed::Line{.seq = update.seq,
                           .text = std::make_shared<const std::string>(encode_watch_update(update) + "\n")};
}

}  // namespace

WatchFeed::Subscription::Subscription(Subscription&& other) noexcept
    : feed_(std::exchange(other.feed_, nullptr)), notice_(std::move(other.notice_)), first_(std::move(other.first_)) {}

WatchFeed::Subscription::~Subscription() {
    if (feed_ != nullptr) feed_->leave(notice_.get());
}

WatchFeed::WatchFeed(const WatchUpdate& first) : latest_(line_of(first)) {}

std::optional<WatchFeed::Subscription> WatchFeed::subscribe() {
    auto notice = std::make_shared<AsyncNotice>();
    std::lock_guard hold(mutex_);
    if (watchers_.size() >= max_watchers) return std::nullopt;
    watchers_.push_back(notice);
    // Closed already: no wake-up would ever come, so the first wait returns at once.
    if (closed_) notice->notify();
    // Under the same lock as the newest line: no change falls between the two.
    return Subscription(this, std::move(notice), latest_);
}

void WatchFeed::publish(const WatchUpdate& update) {
    Line line = line_of(update);
    {
        std::lock_guard hold(mutex_);
        latest_ = std::move(line);
    }
    for (const auto& watcher : all_watchers()) watcher->notify();
}

void WatchFeed::close() {
    {
        std::lock_guard hold(mutex_);
        closed_ = true;
    }
    for (const auto& watcher : all_watchers()) watcher->notify();
}

asio::awaitable<void> WatchFeed::close_and_drain(std::chrono::milliseconds bound) {
    close();
    // Watchers end on their own threads.
    auto ended = wait_until([this] { return watching() == 0; }, bound);
    co_await std::move(ended);
}

WatchFeed::Line WatchFeed::latest() const {
    std::lock_guard hold(mutex_);
    return latest_;
}

bool WatchFeed::closed() const {
    std::lock_guard hold(mutex_);
    return closed_;
}

std::size_t WatchFeed::watching() const {
    std::lock_guard hold(mutex_);
    return watchers_.size();
}

void WatchFeed::leave(const AsyncNotice* notice) {
    std::lock_guard hold(mutex_);
    std::erase_if(watchers_, [notice](const auto& watcher) { return watcher.get() == notice; });
}

std::vector<std::shared_ptr<AsyncNotice>> WatchFeed::all_watchers() const {
    // Notified outside the lock: a watcher woken meanwhile reads the newest line at once.
    std::lock_guard hold(mutex_);
    return watchers_;
}

}  // namespace zarn
