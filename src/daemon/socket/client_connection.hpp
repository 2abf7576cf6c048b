#pragma once
// One accepted client connection of the daemon's socket, and writing to it without
// waiting. Shared by one-shot exchanges and watch streams.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <unistd.h>

#include "core/async.hpp"
#include "daemon/async/stop_signal.hpp"
#include "daemon/caller.hpp"
#include "daemon/socket/deadline_list.hpp"

namespace zarn {

// One accepted descriptor. It joins the event loop only when the client makes us wait:
// most requests arrive with the connection, and most replies fit the socket's buffer.
class Connection {
public:
    using Clock = std::chrono::steady_clock;
    using stream_protocol = asio::local::stream_protocol;

    Connection(int descriptor, DeadlineList& deadlines) : descriptor_(descriptor), deadline_(deadlines) {}
    ~Connection() {
        deadline_.unwatch();  // first: a watched descriptor must stay open
        if (socket_) {
            std::error_code ignored;
            socket_->close(ignored);
        } else {
            ::close(descriptor_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int descriptor() const { return descriptor_; }
    void watch_until(Clock::time_point deadline) { deadline_.watch(descriptor_, deadline); }
    void unwatch() { deadline_.unwatch(); }
    bool expired() const { return deadline_.expired(); }

    // Until the descriptor is ready for `what`; false on an error or once the deadline has passed.
    asio::awaitable<bool> wait(stream_protocol::socket::wait_type what) {
        const auto executor = co_await asio::this_coro::executor;
        if (!join_event_loop(executor)) co_return false;
        auto [error] = co_await socket_->async_wait(what, use_tuple);
        co_return !error && !expired();
    }

    // Sets `gone` if the client hangs up (closes its end, or the connection breaks) before
    // end_hang_up_watch(). A half-close is no hang-up: a client may end its line so and
    // still wait for the reply, and for a Unix stream socket it makes the socket readable,
    // which does not wake this wait. The handler touches nothing of ours: it may run
    // after the watch has ended.
    void watch_hang_up(const asio::any_io_executor& executor, std::shared_ptr<StopSignal> gone) {
        if (!join_event_loop(executor)) return;
        socket_->async_wait(stream_protocol::socket::wait_error, [gone](const std::error_code& error) {
            if (!error) gone->stop();
        });
    }
    void end_hang_up_watch() {
        std::error_code ignored;
        if (socket_) socket_->cancel(ignored);
    }

private:
    bool join_event_loop(const asio::any_io_executor& executor) {
        if (socket_) return true;
        socket_.emplace(executor);
        std::error_code error;
        socket_->assign(stream_protocol(), descriptor_, error);
        if (error) socket_.reset();
        return !error;
    }

    int descriptor_;
    std::optional<stream_protocol::socket> socket_;
    DeadlineList::Entry deadline_;
};

// What reading or writing without waiting came to. `oversize` and `timed_out` are drops
// that the event log hears of.
enum class Step { done, wait, drop, oversize, timed_out };

// Writes as much of `rest` as the socket takes, dropping what went out.
Step write_available(const Connection& connection, std::string_view& rest);

// Who is at the other end, as the kernel recorded it when the client connected.
Caller caller_of(const Connection& connection);

}  // namespace zarn
