#pragma once
// The lines of the watch stream and who waits for them. Only the newest line is kept,
// encoded once and shared by every watcher; a watcher is only told that something newer
// exists. So a slow watcher holds one line at most and skips to the latest, and a
// change costs its writer one encoding and a notice per watcher, never a write.
//
// Places are kept per user (the peer's uid from the socket), so that no one local user
// can take them all: each user but root holds at most max_watchers_per_user, and the
// last kept_for_root places are root's alone. A full feed first takes back the places of
// watchers whose clients have hung up, before their own loop has heard of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <sys/types.h>

#include "core/protocol.hpp"
#include "daemon/async/async_notice.hpp"

namespace zarn {

class WatchFeed {
public:
    static constexpr std::size_t max_watchers = 64;
    static constexpr std::size_t max_watchers_per_user = 16;
    static constexpr std::size_t kept_for_root = 8;

    // Who asks for a place.
    struct Watcher {
        uid_t uid = 0;  // of its client's process, as the socket tells it
        // Whether its client has hung up; asked, without waiting, only when places run short.
        std::function<bool()> hung_up;
    };

    // Why a place was refused: every place this watcher may have is taken, or every place
    // its user may hold is.
    enum class Refusal { full, user_full };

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

    // A place for one more watcher, within the limits above.
    std::expected<Subscription, Refusal> subscribe(Watcher watcher);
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
    struct Place {
        std::shared_ptr<AsyncNotice> notice;
        uid_t uid = 0;
        std::function<bool()> hung_up;
    };

    void leave(const AsyncNotice* notice);
    std::vector<std::shared_ptr<AsyncNotice>> all_watchers() const;
    // The refusal `uid` meets now, if any; the lock is held.
    std::optional<Refusal> refusal_for(uid_t uid) const;
    // Frees the places of watchers whose clients are gone; the lock is held.
    void take_back_hung_up();

    mutable std::mutex mutex_;
    Line latest_;
    bool closed_ = false;
    std::vector<Place> watchers_;
};

}  // namespace zarn
