#pragma once
// How many tasks of one kind are still running, so that a stop can wait for them: a
// task left suspended when the event loop ends is never finished, and whatever it holds
// is never freed. Each task holds a `Hold` from before it is started until its end.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace zarn {

// Waits until `done()` is true, looking every few milliseconds, or until `bound` has
// passed. For stops, where such a look costs nothing that matters.
asio::awaitable<void> wait_until(std::function<bool()> done, std::chrono::milliseconds bound);

class TaskCount {
public:
    class Hold {
    public:
        explicit Hold(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
        Hold(Hold&&) = default;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold() {
            if (count_) --*count_;
        }

    private:
        std::shared_ptr<std::atomic<std::size_t>> count_;
    };

    Hold hold() { return Hold(count_); }
    std::size_t running() const { return *count_; }
    // Until none runs, or `bound` has passed.
    asio::awaitable<void> none_running(std::chrono::milliseconds bound);

private:
    std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace zarn
