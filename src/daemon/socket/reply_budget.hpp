#pragma once
// Replies held for clients that have not taken them yet, all connections together within
// one allowance of bytes. When a new reply does not fit, the replies whose clients have
// gone longest without taking any of theirs are cut to make room, rather than the new
// one: a client that takes its reply promptly is not cut because others sit on the
// allowance, and all of them together still make the daemon hold no more than the total.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn {

class ReplyBudget {
public:
    // One reply's untaken bytes, held against the budget from keep() to its end. It must
    // end before its descriptor is closed: a cut shuts the descriptor down.
    class Hold {
    public:
        explicit Hold(ReplyBudget& budget) : budget_(&budget) {}
        ~Hold() { budget_->release(*this); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Keeps `bytes`, the rest of a reply to `descriptor`, cutting the stalest holds
        // when the budget cannot cover them otherwise. False, keeping nothing and cutting
        // nobody, when it could not cover them even with every other hold cut.
        bool keep(int descriptor, std::string bytes) { return budget_->keep(*this, descriptor, std::move(bytes)); }

        // Runs `write` on the bytes not yet taken (a string_view it shortens by what it
        // sent) and returns what it returns; nothing, without running it, once the hold
        // has been cut. The bytes are locked meanwhile, so a cut cannot free them under it.
        template <typename Write>
        auto write(Write&& write) -> std::optional<decltype(write(std::declval<std::string_view&>()))> {
            bool taken = false;
            std::optional<decltype(write(std::declval<std::string_view&>()))> outcome;
            {
                std::lock_guard guard(bytes_lock_);
                if (cut_) return std::nullopt;
                std::string_view rest = std::string_view(bytes_).substr(sent_);
                const std::size_t before = rest.size();
                outcome.emplace(write(rest));
                sent_ += before - rest.size();
                taken = rest.size() < before;
            }
            if (taken) budget_->took_some(*this);
            return outcome;
        }

    private:
        friend class ReplyBudget;
        ReplyBudget* budget_;
        // Under the budget's lock: the list, from the hold whose client took nothing for
        // the longest to the one that took some last.
        Hold* previous_ = nullptr;
        Hold* next_ = nullptr;
        bool linked_ = false;
        std::size_t held_ = 0;
        int descriptor_ = -1;
        // Under bytes_lock_, which is taken after the budget's lock when both are.
        std::mutex bytes_lock_;
        std::string bytes_;
        std::size_t sent_ = 0;
        bool cut_ = false;
    };

    explicit ReplyBudget(std::size_t total) : left_(total) {}
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

private:
    bool keep(Hold& hold, int descriptor, std::string bytes);
    void took_some(Hold& hold);
    void release(Hold& hold);
    void cut(Hold& hold);  // the lock is held
    void link_last(Hold& hold);
    void unlink(Hold& hold);

    std::mutex mutex_;
    std::size_t left_;
    Hold* first_ = nullptr;  // the stalest
    Hold* last_ = nullptr;
};

}  // namespace zarn
