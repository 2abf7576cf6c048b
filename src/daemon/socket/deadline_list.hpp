#pragma once
// Deadlines of client connections, kept in one list and enforced by one timer.
//
// A connection that must wait for its client is watched with a deadline; when the
// deadline passes, its descriptor is shut down (both directions) and the entry marked
// expired. The shutdown wakes the connection's own pending wait, so the connection
// closes itself on its own thread: nothing here touches its socket object, which is
// not thread-safe, and no connection needs a strand or a timer of its own.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace zarn {

class DeadlineList : public std::enable_shared_from_this<DeadlineList> {
public:
    using Clock = std::chrono::steady_clock;

    // One connection's place in the list. It must stop being watched before its
    // descriptor is closed, and it ends its watch when destroyed.
    class Entry {
    public:
        explicit Entry(DeadlineList& list) : list_(&list) {}
        ~Entry() { unwatch(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Watches `descriptor` until `deadline` (replacing an earlier watch).
        void watch(int descriptor, Clock::time_point deadline) {
            watching_ = true;
            list_->watch(*this, descriptor, deadline);
        }
        void unwatch() {
            if (watching_) list_->unwatch(*this);
            watching_ = false;
        }
        // Whether the deadline passed while watched; the descriptor has been shut down then.
        bool expired() const { return expired_.load(std::memory_order_acquire); }

    private:
        friend class DeadlineList;
        DeadlineList* list_;
        Entry* previous_ = nullptr;
        Entry* next_ = nullptr;
        Clock::time_point deadline_{};
        int descriptor_ = -1;
        bool watching_ = false;  // the owner's own record: no lock taken for one never watched
        bool linked_ = false;    // under the list's lock: the list unlinks an entry when it expires
        std::atomic<bool> expired_{false};
    };

    explicit DeadlineList(asio::any_io_executor executor) : timer_(std::move(executor)) {}
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

private:
    void watch(Entry& entry, int descriptor, Clock::time_point deadline);
    void unwatch(Entry& entry);
    void link(Entry& entry);  // in deadline order; the lock is held
    void unlink(Entry& entry);
    void arm(Clock::time_point when);
    void expire_due();

    std::mutex mutex_;
    // Earliest deadline first. Deadlines mostly come in order, so inserting from the back is short.
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;
    asio::steady_timer timer_;
    bool armed_ = false;
    Clock::time_point armed_for_{};
};

}  // namespace zarn
