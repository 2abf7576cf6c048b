#include "daemon/socket/reply_budget.hpp"

#include <sys/socket.h>

namespace zarn {

bool ReplyBudget::keep(Hold& hold, int descriptor, std::string bytes) {
    std::lock_guard guard(mutex_);
    const std::size_t wanted = bytes.size();
    if (wanted > left_) {
        // Find the stalest holds that make up what is missing before cutting any: when
        // even all of them would not, nobody is cut for nothing.
        std::size_t could_free = left_;
        Hold* last_to_cut = nullptr;
        for (Hold* stale = first_; stale != nullptr && could_free < wanted; stale = stale->next_) {
            could_free += stale->held_;
            last_to_cut = stale;
        }
        if (could_free < wanted) return false;
        for (bool more = true; more;) {
            Hold& stalest = *first_;
            more = &stalest != last_to_cut;
            cut(stalest);
        }
    }
    left_ -= wanted;
    hold.held_ = wanted;
    hold.descriptor_ = descriptor;
    {
        std::lock_guard bytes_guard(hold.bytes_lock_);
        hold.bytes_ = std::move(bytes);
        hold.sent_ = 0;
    }
    link_last(hold);
    return true;
}

void ReplyBudget::took_some(Hold& hold) {
    std::lock_guard guard(mutex_);
    if (!hold.linked_) return;  // cut meanwhile
    unlink(hold);
    link_last(hold);
}

void ReplyBudget::release(Hold& hold) {
    std::lock_guard guard(mutex_);
    if (hold.linked_) unlink(hold);
    left_ += std::exchange(hold.held_, 0);
}

void ReplyBudget::cut(Hold& hold) {
    {
        // Waits for a write in progress: the bytes go only once nobody sends from them.
        std::lock_guard bytes_guard(hold.bytes_lock_);
        hold.cut_ = true;
        std::string().swap(hold.bytes_);
    }
    left_ += std::exchange(hold.held_, 0);
    unlink(hold);
    // Wakes the connection's wait, so it ends itself on its own thread as if its client
    // had hung up. The descriptor is still open: its hold is alive while linked.
    ::shutdown(hold.descriptor_, SHUT_RDWR);
}

void ReplyBudget::link_last(Hold& hold) {
    hold.previous_ = last_;
    hold.next_ = nullptr;
    (last_ != nullptr ? last_->next_ : first_) = &hold;
    last_ = &hold;
    hold.linked_ = true;
}

void ReplyBudget::unlink(Hold& hold) {
    (hold.previous_ != nullptr ? hold.previous_->next_ : first_) = hold.next_;
    (hold.next_ != nullptr ? hold.next_->previous_ : last_) = hold.previous_;
    hold.previous_ = hold.next_ = nullptr;
    hold.linked_ = false;
}

}  // namespace zarn
