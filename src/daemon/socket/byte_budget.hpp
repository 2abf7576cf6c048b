#pragma once
// A fixed allowance of bytes shared by all connections, so that what clients make the
// daemon hold stays under a total whatever they do.

#include <atomic>
#include <cstddef>
#include <utility>

namespace zarn {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t total) : left_(total) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // False, taking nothing, when fewer than `bytes` are left.
    bool take(std::size_t bytes) {
        std::size_t left = left_.load(std::memory_order_relaxed);
        do {
            if (bytes > left) return false;
        } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> left_;
};

// What one buffer holds of a budget; given back when the charge ends.
class BudgetCharge {
public:
    explicit BudgetCharge(ByteBudget& budget) : budget_(&budget) {}
    ~BudgetCharge() { budget_->give_back(held_); }
    BudgetCharge(const BudgetCharge&) = delete;
    BudgetCharge& operator=(const BudgetCharge&) = delete;

    // Holds `bytes` in all; false, holding what it held, when the budget cannot cover it.
    bool cover(std::size_t bytes) {
        if (bytes <= held_) return true;
        if (!budget_->take(bytes - held_)) return false;
        held_ = bytes;
        return true;
    }

private:
    ByteBudget* budget_;
    std::size_t held_ = 0;
};

}  // namespace zarn
