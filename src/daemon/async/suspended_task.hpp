#pragma once
// A coroutine parked by one of our own synchronisation objects, and how it is woken.

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace zarn {

class SuspendedTask {
public:
    virtual ~SuspendedTask() = default;
    virtual void resume() = 0;

    // Wraps the completion handler of a suspended `co_await`.
    template <typename Handler>
    static std::unique_ptr<SuspendedTask> of(Handler handler);
};

namespace detail {
// Resumes the task on its own executor, keeping that executor busy meanwhile.
template <typename Handler>
struct SuspendedTaskFor final : SuspendedTask {
    explicit SuspendedTaskFor(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void resume() override { asio::post(work, std::move(handler)); }
    Handler handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;
};
}  // namespace detail

template <typename Handler>
std::unique_ptr<SuspendedTask> SuspendedTask::of(Handler handler) {
    return std::make_unique<detail::SuspendedTaskFor<Handler>>(std::move(handler));
}

}  // namespace zarn
