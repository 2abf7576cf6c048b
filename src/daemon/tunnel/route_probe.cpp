#include "daemon/tunnel/route_probe.hpp"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/async.hpp"

namespace zarn {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One attempt's objects, all used on one strand. The deadline and the attempt race:
// whichever ends first settles `reachable` and stops the other.
struct Attempt {
    explicit Attempt(const Strand& strand) : resolver(strand), socket(strand), deadline(strand) {}
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    std::optional<bool> reachable;
};

asio::awaitable<void> resolve_and_connect(std::shared_ptr<Attempt> attempt, HostAndPort target) {
    bool connected = false;
    asio::error_code not_numeric;
    if (const auto address = asio::ip::make_address(target.host, not_numeric); !not_numeric) {
        // An address needs no lookup: it never waits behind a slow one on the resolver's thread.
        const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(target.port)));
        auto [connect_error] = co_await attempt->socket.async_connect(endpoint, use_tuple);
        connected = !connect_error;
    } else {
        auto [resolve_error, addresses] = co_await attempt->resolver.async_resolve(
            target.host, target.port, asio::ip::tcp::resolver::numeric_service, use_tuple);
        if (!resolve_error && !attempt->reachable) {
            auto [connect_error, endpoint] = co_await asio::async_connect(attempt->socket, addresses, use_tuple);
            connected = !connect_error;
        }
    }
    asio::error_code ignored;
    attempt->socket.close(ignored);
    if (!attempt->reachable) {
        attempt->reachable = connected;
        attempt->deadline.cancel();
    }
}

// Runs on `strand`. The name lookup cannot be interrupted, so on the deadline or a stop
// the attempt is left to finish in the background rather than waited for.
asio::awaitable<bool> race_deadline(Strand strand, HostAndPort target, std::chrono::milliseconds limit,
                                    std::shared_ptr<StopSignal> stop) {
    auto attempt = std::make_shared<Attempt>(strand);
    attempt->deadline.expires_after(limit);
    asio::co_spawn(strand, resolve_and_connect(attempt, std::move(target)), asio::detached);
    // A stop ends the wait as the deadline would. It comes from another thread: the timer
    // is only touched on the strand, after the wait below has begun.
    const auto stop_wait = [attempt, strand] { asio::post(strand, [attempt] { attempt->deadline.cancel(); }); };
    const StopSignal::Registration on_stop = stop ? stop->on_stop(stop_wait) : StopSignal::Registration{};
    co_await attempt->deadline.async_wait(use_tuple);
    if (!attempt->reachable) {
        attempt->reachable = false;
        attempt->resolver.cancel();
        asio::error_code ignored;
        attempt->socket.close(ignored);
    }
    co_return *attempt->reachable;
}

}  // namespace

asio::awaitable<bool> tcp_reachable(std::string target, std::chrono::milliseconds limit,
                                    std::shared_ptr<StopSignal> stop) {
    std::optional<HostAndPort> parts = split_host_port(target);
    if (!parts) co_return false;
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    auto race = race_deadline(strand, std::move(*parts), limit, std::move(stop));
    co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

asio::awaitable<bool> route_available(Server server, std::chrono::milliseconds limit,
                                      std::shared_ptr<StopSignal> stop) {
    co_return co_await tcp_reachable(connect_address(server), limit, std::move(stop));
}

}  // namespace zarn
