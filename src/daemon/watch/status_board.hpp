#pragma once
// The live connection status and the revision of the stored server list, with the watch
// stream they feed. Every change goes through lock(): when the access ends with the
// status changed, or the server list marked changed, the change gets the next `seq` and
// its line goes out to the watchers, still under the lock, so lines keep the order of
// the changes.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/protocol.hpp"
#include "daemon/async/async_mutex.hpp"
#include "daemon/watch/watch_feed.hpp"

namespace zarn {

class StatusBoard {
public:
    class Access {
    public:
        Access(Access&& other) noexcept;
        Access& operator=(Access&&) = delete;
        ~Access();

        ConnectionStatus& operator*() const { return board_->status_; }
        ConnectionStatus* operator->() const { return &board_->status_; }
        // The stored server list changed: watchers hear of it when the access ends.
        void servers_changed() { servers_changed_ = true; }

    private:
        friend class StatusBoard;
        Access(AsyncMutex::Guard guard, StatusBoard* board);
        AsyncMutex::Guard guard_;  // released after the destructor's body: the line goes out first
        StatusBoard* board_;
        ConnectionStatus before_;
        bool servers_changed_ = false;
    };

    explicit StatusBoard(ConnectionStatus initial);
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    asio::awaitable<Access> lock();
    // A copy of the status, for those that only read it.
    asio::awaitable<ConnectionStatus> read();
    // After a change of the stored server list (import, sync, select).
    asio::awaitable<void> servers_changed();

    WatchFeed& feed() { return feed_; }

private:
    WatchUpdate update() const { return {.status = status_, .seq = seq_, .servers_revision = servers_revision_}; }

    AsyncMutex mutex_;
    ConnectionStatus status_;
    std::uint64_t seq_ = 0;
    std::uint64_t servers_revision_ = 0;
    WatchFeed feed_;
};

}  // namespace zarn
