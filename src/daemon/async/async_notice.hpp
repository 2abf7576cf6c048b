#pragma once
// A wake-up for one waiting coroutine, sent from any thread. Notices sent while nobody
// waits fold into one: the next wait returns at once, however many came.

#include <memory>
#include <mutex>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/async/suspended_task.hpp"

namespace zarn {

class AsyncNotice {
public:
    AsyncNotice() = default;
    AsyncNotice(const AsyncNotice&) = delete;
    AsyncNotice& operator=(const AsyncNotice&) = delete;

    // The waiter is resumed on its own executor, never inside this call: whoever sends a
    // notice does none of the waiter's work.
    void notify() {
        std::unique_ptr<SuspendedTask> task;
        {
            std::lock_guard hold(state_);
            if (!waiter_) {
                pending_ = true;
                return;
            }
            task = std::move(waiter_);
        }
        task->resume();
    }

    // Until a notice comes, or at once if one came since the last wait. One waiter at a time.
    asio::awaitable<void> wait() {
        if (take_pending()) co_return;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_ptr<SuspendedTask> task = SuspendedTask::of(std::move(handler));
                {
                    std::lock_guard hold(state_);
                    if (!pending_) {
                        waiter_ = std::move(task);
                        return;
                    }
                    pending_ = false;
                }
                task->resume();
            },
            asio::use_awaitable);
    }

private:
    bool take_pending() {
        std::lock_guard hold(state_);
        return std::exchange(pending_, false);
    }

    std::mutex state_;
    bool pending_ = false;
    std::unique_ptr<SuspendedTask> waiter_;
};

}  // namespace zarn
