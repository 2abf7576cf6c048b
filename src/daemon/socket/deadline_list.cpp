#include "daemon/socket/deadline_list.hpp"

#include <sys/socket.h>

namespace zarn {

void DeadlineList::watch(Entry& entry, int descriptor, Clock::time_point deadline) {
    std::lock_guard hold(mutex_);
    if (entry.linked_) unlink(entry);
    entry.descriptor_ = descriptor;
    entry.deadline_ = deadline;
    link(entry);
    if (!armed_ || deadline < armed_for_) arm(deadline);
}

void DeadlineList::unwatch(Entry& entry) {
    std::lock_guard hold(mutex_);
    if (entry.linked_) unlink(entry);
    // The timer stays armed for a deadline that may be gone: firing early costs one look.
}

void DeadlineList::link(Entry& entry) {
    Entry* after = last_;
    while (after != nullptr && entry.deadline_ < after->deadline_) after = after->previous_;
    entry.previous_ = after;
    entry.next_ = after != nullptr ? after->next_ : first_;
    (entry.next_ != nullptr ? entry.next_->previous_ : last_) = &entry;
    (after != nullptr ? after->next_ : first_) = &entry;
    entry.linked_ = true;
}

void DeadlineList::unlink(Entry& entry) {
    (entry.previous_ != nullptr ? entry.previous_->next_ : first_) = entry.next_;
    (entry.next_ != nullptr ? entry.next_->previous_ : last_) = entry.previous_;
    entry.previous_ = entry.next_ = nullptr;
    entry.linked_ = false;
}

void DeadlineList::arm(Clock::time_point when) {
    armed_ = true;
    armed_for_ = when;
    timer_.expires_at(when);  // cancels a wait for a later deadline; its handler sees the abort
    // The list may go before the timer fires (the daemon stopping): then nothing is left to do.
    timer_.async_wait([list = weak_from_this()](const std::error_code& error) {
        if (error) return;
        if (const auto alive = list.lock()) alive->expire_due();
    });
}

void DeadlineList::expire_due() {
    std::lock_guard hold(mutex_);
    armed_ = false;
    const Clock::time_point now = Clock::now();
    while (first_ != nullptr && first_->deadline_ <= now) {
        Entry& due = *first_;
        unlink(due);
        due.expired_.store(true, std::memory_order_release);
        // Safe on another thread: the descriptor stays open while watched, and a shutdown
        // only wakes the connection's pending wait.
        ::shutdown(due.descriptor_, SHUT_RDWR);
    }
    if (first_ != nullptr) arm(first_->deadline_);
}

}  // namespace zarn
