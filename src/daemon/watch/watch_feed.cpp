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

std::optional<WatchFeed::Refusal> WatchFeed::refusal_for(uid_t uid) const {
    if (watchers_.size() >= max_watchers) return Refusal::full;
    // Root could end the daemon itself: limiting it would guard against nobody.
    if (uid == 0) return std::nullopt;
    const auto own = std::ranges::count_if(watchers_, [uid](const Place& place) { return place.uid == uid; });
    if (static_cast<std::size_t>(own) >= max_watchers_per_user) return Refusal::user_full;
    const auto users = std::ranges::count_if(watchers_, [](const Place& place) { return place.uid != 0; });
    if (static_cast<std::size_t>(users) >= max_watchers - kept_for_root) return Refusal::full;
    return std::nullopt;
}

void WatchFeed::take_back_hung_up() {
    std::erase_if(watchers_, [](const Place& place) {
        if (!place.hung_up || !place.hung_up()) return false;
        // Its loop ends when it hears of the hang-up; the wake only makes that sooner.
        place.notice->notify();
        return true;
    });
}

std::expected<WatchFeed::Subscription, WatchFeed::Refusal> WatchFeed::subscribe(Watcher watcher) {
    auto notice = std::make_shared<AsyncNotice>();
    std::lock_guard hold(mutex_);
    // A hang-up reaches a watcher's loop through the event loop, while a newcomer is served
    // as soon as its request is read: without a look of our own, a place whose client has
    // just gone would turn the newcomer away.
    if (refusal_for(watcher.uid)) take_back_hung_up();
    if (const std::optional<Refusal> refused = refusal_for(watcher.uid)) return std::unexpected(*refused);
    watchers_.push_back(Place{.notice = notice, .uid = watcher.uid, .hung_up = std::move(watcher.hung_up)});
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
    // Nothing to erase when its place was taken back already.
    std::erase_if(watchers_, [notice](const Place& place) { return place.notice.get() == notice; });
}

std::vector<std::shared_ptr<AsyncNotice>> WatchFeed::all_watchers() const {
    // Notified outside the lock: a watcher woken meanwhile reads the newest line at once.
    std::vector<std::shared_ptr<AsyncNotice>> notices;
    std::lock_guard hold(mutex_);
    notices.reserve(watchers_.size());
    for (const Place& place : watchers_) notices.push_back(place.notice);
    return notices;
}

}  // namespace zarn
