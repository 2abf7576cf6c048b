#include "daemon/socket/watch_serving.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace zarn {
namespace {

// Sends one whole line; false once the client is gone or has left it untaken for `timeout`.
asio::awaitable<bool> send_line(Connection& connection, const std::string& text, std::chrono::milliseconds timeout) {
    std::string_view rest = text;
    Step step = write_available(connection, rest);
    if (step != Step::wait) co_return step == Step::done;
    connection.watch_until(Connection::Clock::now() + timeout);
    while (step == Step::wait) {
        if (!co_await connection.wait(Connection::stream_protocol::socket::wait_write)) co_return false;
        step = write_available(connection, rest);
    }
    connection.unwatch();
    co_return step == Step::done;
}

}  // namespace

asio::awaitable<void> serve_watch(Connection& connection, WatchFeed::Subscription subscription, const WatchFeed& feed,
                                  std::chrono::milliseconds timeout) {
    // A hang-up wakes the wait for the next change: a watcher that went away frees its
    // place at once, not at the next change.
    const auto gone = std::make_shared<StopSignal>();
    connection.watch_hang_up(co_await asio::this_coro::executor, gone);
    {
        const StopSignal::Registration woken = gone->on_stop([&subscription] { subscription.wake(); });
        WatchFeed::Line line = subscription.first();
        auto first = send_line(connection, *line.text, timeout);
        bool sending = co_await std::move(first);
        std::uint64_t sent = line.seq;
        while (sending && !gone->stopped()) {
            auto change = subscription.wait();
            co_await std::move(change);
            // Looked at before the newest line: a line published before the close is not missed.
            const bool last = feed.closed();
            line = feed.latest();
            if (line.seq != sent) {
                auto next = send_line(connection, *line.text, timeout);
                sending = co_await std::move(next);
                sent = line.seq;
            }
            if (last) break;
        }
    }
    connection.end_hang_up_watch();
}

}  // namespace zarn
