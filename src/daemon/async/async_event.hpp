#pragma once
// Something that happens once, awaited by any number of coroutines: those waiting
// when it is set are resumed, and those that come later do not wait at all.

#include <memory>
#include <mutex>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/async/suspended_task.hpp"

namespace zarn {

class AsyncEvent {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    void set() {
        std::vector<std::unique_ptr<SuspendedTask>> waiting;
        {
            std::lock_guard hold(state_);
            is_set_ = true;
            waiting.swap(waiters_);
        }
        for (auto& task : waiting) task->resume();
    }

    bool is_set() {
        std::lock_guard hold(state_);
        return is_set_;
    }

    asio::awaitable<void> wait() {
        if (is_set()) co_return;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_ptr<SuspendedTask> task = SuspendedTask::of(std::move(handler));
                {
                    std::lock_guard hold(state_);
                    if (!is_set_) {
                        waiters_.push_back(std::move(task));
                        return;
                    }
                }
                task->resume();
            },
            asio::use_awaitable);
    }

private:
    std::mutex state_;
    bool is_set_ = false;
    std::vector<std::unique_ptr<SuspendedTask>> waiters_;
};

}  // namespace zarn
