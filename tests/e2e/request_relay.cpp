/*
 * One thread accepts clients and starts a further thread for each connection, which reads the
 * request's first line, records its type under the mutex, and then either hangs up or copies bytes
 * between client and daemon until one side ends. Waits for input are short polls, so the flag set
 * by the destructor is soon noticed and the threads can be joined. The type is recorded before
 * anything reaches the daemon, so a test that already has the daemon's reply also finds its
 * request in the count.
 */
#include "request_relay.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>

#include "harness.hpp"

namespace zarn::e2e {
namespace {

// How often a waiting thread looks whether the relay is going away.
constexpr int stop_check_ms = 100;

UniqueFd connect_unix(const std::filesystem::path& path) {
    const auto address = unix_address(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return UniqueFd();
    return fd;
}

bool send_all(const UniqueFd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A peer that has gone gives an error here instead of a SIGPIPE that would end the whole
        // test process. The kernel may take only part of the bytes, hence the loop over the rest.
        const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

RequestRelay::RequestRelay(std::filesystem::path path, std::filesystem::path daemon_socket, Watch watch)
    : path_(std::move(path)),
      daemon_socket_(std::move(daemon_socket)),
      watch_(watch),
      listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = unix_address(path_);
    if (!address || !listener_ ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener_.get(), 64) != 0)
        throw std::runtime_error("relay at " + path_.string() + ": " + std::strerror(errno));
    acceptor_ = std::thread([this] { accept_all(); });
}

RequestRelay::~RequestRelay() {
    stopping_ = true;
    // The acceptor is joined first: once it is gone nothing adds to connections_, so the loop
    // below can walk it without the mutex.
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::size_t RequestRelay::count(std::string_view type) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(types_, type));
}

void RequestRelay::accept_all() {
    while (!stopping_) {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, stop_check_ms) != 1) continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        std::lock_guard lock(mutex_);
        // The descriptor moves into the thread, which then closes it on whichever path pass_on
        // returns.
        connections_.emplace_back([this, client = std::move(client)]() mutable { pass_on(std::move(client)); });
    }
}

void RequestRelay::pass_on(UniqueFd client) {
    // The first line, whole, before the daemon is even asked: its type decides.
    std::string first;
    const auto deadline = std::chrono::steady_clock::now() + exchange_deadline;
    while (first.find('\n') == std::string::npos && !stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{client.get(), POLLIN, 0};
        if (::poll(&readable, 1, stop_check_ms) != 1) continue;
        char chunk[4096];
        const ssize_t got = ::recv(client.get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        first.append(chunk, static_cast<std::size_t>(got));
    }
    // The loop can also end without a newline, on a close, the deadline or a stop; what arrived by
    // then is still typed and counted.
    const std::string type = request_type(first);
    {
        std::lock_guard lock(mutex_);
        types_.push_back(type);
    }
    if (watch_ == Watch::refused && type == "watch") return;
    UniqueFd daemon = connect_unix(daemon_socket_);
    if (!daemon || !send_all(daemon, first)) return;

    // Both ways until either side ends; what one side sent before its end is passed on first.
    while (!stopping_) {
        pollfd ends[2] = {{client.get(), POLLIN, 0}, {daemon.get(), POLLIN, 0}};
        if (::poll(ends, 2, stop_check_ms) <= 0) continue;
        for (int from = 0; from < 2; ++from) {
            // A hang-up or error sets revents too, and recv then returns the remaining bytes first
            // and 0 or -1 after them.
            if (ends[from].revents == 0) continue;
            char chunk[65536];
            const ssize_t got = ::recv(ends[from].fd, chunk, sizeof chunk, 0);
            if (got <= 0) return;
            if (!send_all(from == 0 ? daemon : client, std::string_view(chunk, static_cast<std::size_t>(got)))) return;
        }
    }
}

}  // namespace zarn::e2e
