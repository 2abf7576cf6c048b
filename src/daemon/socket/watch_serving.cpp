#include "daemon/socket/watch_serving.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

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

WatchFeed::Watcher watcher_of(const Connection& connection) {
    // Only a full hang-up: a client that half-closed after its request still reads.
    auto hung_up = [descriptor = connection.descriptor()] {
        pollfd entry{.fd = descriptor, .events = 0, .revents = 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR)) != 0;
    };
    // A peer that cannot be told has the user no account has, and shares its places with others alike.
    return WatchFeed::Watcher{.uid = caller_of(connection).uid, .hung_up = std::move(hung_up)};
}

std::string refusal_message(WatchFeed::Refusal refusal) {
    switch (refusal) {
        case WatchFeed::Refusal::user_full:
            return fmt::format("too many watchers: zarnd serves at most {} watch connections per user at once",
                               WatchFeed::max_watchers_per_user);
        case WatchFeed::Refusal::full: break;
    }
    return fmt::format("too many watchers: zarnd serves at most {} watch connections at once", WatchFeed::max_watchers);
}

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
