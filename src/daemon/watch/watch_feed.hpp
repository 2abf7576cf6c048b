#pragma once
// The lines of the watch stream and who waits for them. Only the newest line is kept,
// encoded once and shared by every watcher; a watcher is only told that something newer
// exists. So a slow watcher holds one line at most and skips to the latest, and a
// change costs its writer one encoding and a notice per watcher, never a write.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/protocol.hpp"
#include "daemon/async/async_notice.hpp"

namespace zarn {

class WatchFeed {
public:
    static constexpr std::size_t max_watchers = 64;

    struct Line {
        std::uint64_t seq = 0;
        std::shared_ptr<const std::string> text;  // compact JSON and its line feed
    };

    // One watcher's place in the feed, from subscribe() until it is destroyed.
    class Subscription {
    public:
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&&) = delete;
        ~Subscription();

        // The line current when the watcher joined: every later one wakes it.
        const Line& first() const { return first_; }
        // Until something newer than the last wake exists, or the feed closed.
        asio::awaitable<void> wait() { return notice_->wait(); }
        // Wakes this watcher's wait, from anywhere (its client hung up, say).
        void wake() const { notice_->notify(); }

    private:
        friend class WatchFeed;
        Subscription(WatchFeed* feed, std::shared_ptr<AsyncNotice> notice, Line first)
            : feed_(feed), notice_(std::move(notice)), first_(std::move(first)) {}
        WatchFeed* feed_;
        std::shared_ptr<AsyncNotice> notice_;
        Line first_;
    };

    explicit WatchFeed(const WatchUpdate& first);
    WatchFeed(const WatchFeed&) = delete;
    WatchFeed& operator=(const WatchFeed&) = delete;

    // A place for one more watcher; none while max_watchers are watching.
    std::optional<Subscription> subscribe();
    // Replaces the newest line and wakes every watcher. Callers publish one at a time, in order.
    void publish(const WatchUpdate& update);
    // No line comes after this: every watcher is woken to send what it has not and end.
    void close();
    // Closes, then waits for the watchers to end, for `bound` at most: a client that
    // does not take its last line does not hold up the daemon's stop.
    asio::awaitable<void> close_and_drain(std::chrono::milliseconds bound);

    Line latest() const;
    bool closed() const;
    std::size_t watching() const;

private:
    void leave(const AsyncNotice* notice);
    std::vector<std::shared_ptr<AsyncNotice>> all_watchers() const;

    mutable std::mutex mutex_;
    Line latest_;
    bool closed_ = false;
    std::vector<std::shared_ptr<AsyncNotice>> watchers_;
};

}  // namespace zarn
