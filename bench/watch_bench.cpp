// The watch stream's costs, all from one run:
//   - the time from a status change inside the daemon to the line's arrival at each
//     watcher, with 1 and with 64 watchers (median and p99 over every watcher's lines);
//   - the one-shot "status" exchanges per second with 64 watchers connected, against none.
// Only root may hold all 64 places; run by another user, "64" becomes that user's share (16).
// The daemon's logic runs in this process, on two threads as zarnd runs it, so that the
// change can be timed where it is made; the clients are Unix sockets read by one thread.
//
//   zarn_watch_bench [CHANGES]     (400 by default)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench_daemon.hpp"
#include "daemon/catalog/catalog_settings.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/socket/listener.hpp"
#include "daemon/socket/socket_server.hpp"
#include "daemon/watch/watch_feed.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The daemon's socket server and state, served by two threads.
class InProcessDaemon {
public:
    explicit InProcessDaemon(const fs::path& dir)
        : socket_(dir / "zarnd.sock"),
          state_(zarn::DaemonState::create(zarn::RuntimeOptions::from_env(dir / "state", socket_, "/nonexistent"),
                                           zarn::CatalogSettings::from_env().value())) {
        fs::create_directories(dir / "state");
        auto acceptor = zarn::open_listener(io_.get_executor(), socket_);
        if (!acceptor) throw std::runtime_error(acceptor.error().message);
        acceptor_.emplace(std::move(*acceptor));
        asio::co_spawn(io_, zarn::accept_loop(*acceptor_, state_, zarn::SocketLimits{}), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~InProcessDaemon() {
        io_.stop();
        threads_.clear();
    }

    const fs::path& socket() const { return socket_; }

    // Changes the status's message from a task of the daemon's own; `changed` is set just
    // before the change is published.
    void change(int round, std::atomic<Clock::rep>& changed) {
        std::atomic<bool> done{false};
        auto state = state_;
        asio::co_spawn(
            io_,
            [state, round, &changed, &done]() -> asio::awaitable<void> {
                {
                    auto status = co_await state.status->lock();
                    status->message = fmt::format("change {}", round);
                    changed.store(Clock::now().time_since_epoch().count());
                }
                done.store(true);
            },
            asio::detached);
        while (!done.load()) std::this_thread::yield();
    }

private:
    fs::path socket_;
    asio::io_context io_;
    zarn::DaemonState state_;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    std::vector<std::jthread> threads_;
};

int connect_to(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `count` watchers, each past its first line.
std::vector<int> open_watchers(const fs::path& socket, int count) {
    std::vector<int> fds;
    const std::string request = "{\"type\":\"watch\"}\n";
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(socket);
        if (fd < 0 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("cannot watch");
        std::string first;
        char byte = 0;
        while (::read(fd, &byte, 1) == 1 && byte != '\n') first.push_back(byte);
        if (!first.starts_with("{\"type\":\"status\"")) throw std::runtime_error("watch refused: " + first);
        fds.push_back(fd);
    }
    return fds;
}

struct Spread {
    double median_us = 0;
    double p99_us = 0;
};

Spread spread_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return {};
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// Every watcher's delay, in microseconds, for `changes` changes a millisecond apart.
std::vector<double> arrival_delays(InProcessDaemon& daemon, int watchers, int changes) {
    const std::vector<int> fds = open_watchers(daemon.socket(), watchers);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
        epoll_event event{.events = EPOLLIN, .data = {.fd = fd}};
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    std::vector<double> delays;
    std::atomic<Clock::rep> changed{0};
    for (int round = 0; round < changes; ++round) {
        daemon.change(round, changed);
        int lines = 0;
        const auto give_up = Clock::now() + std::chrono::seconds(2);
        while (lines < watchers && Clock::now() < give_up) {
            epoll_event ready[64];
            const int count = ::epoll_wait(poller, ready, 64, 100);
            const auto now = Clock::now().time_since_epoch().count();
            for (int i = 0; i < count; ++i) {
                char buffer[4096];
                const ssize_t got = ::read(ready[i].data.fd, buffer, sizeof buffer);
                if (got <= 0) continue;
                const auto ends = static_cast<int>(std::count(buffer, buffer + got, '\n'));
                for (int line = 0; line < ends; ++line)
                    delays.push_back(static_cast<double>(now - changed.load()) / 1000);
                lines += ends;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(poller);
    for (int fd : fds) ::close(fd);
    return delays;
}

// "status" exchanges per second from one client, one connection each, for `seconds`.
double status_rate(const fs::path& socket, std::chrono::milliseconds span) {
    int exchanges = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < span) {
        if (!zarn::bench::socket_exchange(socket, "{\"type\":\"status\"}\n").starts_with("{\"type\":\"status\""))
            throw std::runtime_error("status failed");
        ++exchanges;
    }
    return exchanges / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::atoi(argv[1]) : 400;
    zarn::testing::TempDir dir(zarn::testing::TempDir::Place::short_path);
    InProcessDaemon daemon(dir.path());

    const int many = ::geteuid() == 0 ? static_cast<int>(zarn::WatchFeed::max_watchers)
                                      : static_cast<int>(zarn::WatchFeed::max_watchers_per_user);
    fmt::print("change to line arrival, {} changes a millisecond apart:\n", changes);
    for (int watchers : {1, many}) {
        const Spread spread = spread_of(arrival_delays(daemon, watchers, changes));
        fmt::print("  {:2} watcher(s): median {:7.1f} us, p99 {:7.1f} us\n", watchers, spread.median_us, spread.p99_us);
    }

    // Alternating spans, so that drift in the machine's load falls on both alike.
    constexpr auto span = std::chrono::milliseconds(500);
    constexpr int spans = 6;
    double alone = 0;
    double watched = 0;
    for (int i = 0; i < spans; ++i) {
        alone += status_rate(daemon.socket(), span);
        const std::vector<int> watchers = open_watchers(daemon.socket(), many);
        watched += status_rate(daemon.socket(), span);
        for (int fd : watchers) ::close(fd);
    }
    fmt::print("one-shot status: {:.0f}/s with no watcher, {:.0f}/s with {} watchers ({:.3f}x)\n", alone / spans,
               watched / spans, many, watched / alone);
    return 0;
}
