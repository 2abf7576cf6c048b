#pragma once
// A first-come, first-served lock for coroutines: a waiting task is suspended, not its
// thread, so a task may hold the lock across `co_await`. Ownership passes straight to
// the longest waiter on unlock, so no task can be overtaken forever.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/async/suspended_task.hpp"

namespace zarn {

class AsyncMutex {
public:
    // Unlocks when destroyed.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_ != nullptr) mutex_->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();

private:
    bool try_acquire() {
        std::lock_guard hold(state_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    template <typename Token>
    auto async_acquire(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) {
                std::unique_ptr<SuspendedTask> waiter = SuspendedTask::of(std::move(handler));
                {
                    std::lock_guard hold(state_);
                    if (locked_) {
                        waiters_.push_back(std::move(waiter));
                        return;
                    }
                    locked_ = true;
                }
                waiter->resume();
            },
            token);
    }

    void unlock() {
        std::unique_ptr<SuspendedTask> next;
        {
            std::lock_guard hold(state_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->resume();  // the lock stays taken: it now belongs to `next`
    }

    std::mutex state_;
    bool locked_ = false;
    std::deque<std::unique_ptr<SuspendedTask>> waiters_;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!try_acquire()) co_await async_acquire(asio::use_awaitable);
    co_return Guard(this);
}

// A value that is only reached while its lock is held.
template <typename T>
class Guarded {
public:
    class Access {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Guarded;
        Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        AsyncMutex::Guard guard_;
        T* value_;
    };

    explicit Guarded(T value) : value_(std::move(value)) {}

    asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace zarn
