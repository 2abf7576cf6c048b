#pragma once
// Plain TCP sockets on 127.0.0.1 for the tests that probe servers: a listener that is
// never accepted from unless the test asks, and a port where nothing listens.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zarn::testing {

class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline const sockaddr* as_sockaddr(const sockaddr_in& address) { return reinterpret_cast<const sockaddr*>(&address); }

struct LoopbackListener {
    OwnedFd fd;
    std::uint16_t port = 0;

    std::string target() const { return "127.0.0.1:" + std::to_string(port); }

    // A connection waiting to be accepted, given `grace` to arrive.
    bool has_pending(std::chrono::milliseconds grace) const {
        pollfd entry{.fd = fd.get(), .events = POLLIN, .revents = 0};
        return ::poll(&entry, 1, static_cast<int>(grace.count())) == 1;
    }

    // The next connection; empty when none arrives in 10 s (a hang guard, not a check of speed).
    std::optional<OwnedFd> accept_one() const {
        if (!has_pending(std::chrono::seconds(10))) return std::nullopt;
        const int accepted = ::accept(fd.get(), nullptr, nullptr);
        if (accepted < 0) return std::nullopt;
        return OwnedFd(accepted);
    }
};

// Bound to an ephemeral port of 127.0.0.1; with `backlog` 0 its accept queue holds one connection.
inline LoopbackListener listen_on_loopback(int backlog = 16) {
    LoopbackListener listener{OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    const sockaddr_in any_port = loopback_address(0);
    EXPECT_EQ(::bind(listener.fd.get(), as_sockaddr(any_port), sizeof any_port), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener.fd.get(), backlog), 0) << std::strerror(errno);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    EXPECT_EQ(::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    listener.port = ntohs(bound.sin_port);
    return listener;
}

// A port that was just free and has nothing listening: connecting to it is refused.
inline std::uint16_t refusing_port() {
    LoopbackListener bound_only{OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    const sockaddr_in any_port = loopback_address(0);
    EXPECT_EQ(::bind(bound_only.fd.get(), as_sockaddr(any_port), sizeof any_port), 0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    EXPECT_EQ(::getsockname(bound_only.fd.get(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    return ntohs(bound.sin_port);
}

inline std::string refusing_target() { return "127.0.0.1:" + std::to_string(refusing_port()); }

// A connect started without waiting for it to finish.
inline OwnedFd connect_nonblocking(std::uint16_t port) {
    OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in address = loopback_address(port);
    const int started = ::connect(socket.get(), as_sockaddr(address), sizeof address);
    EXPECT_TRUE(started == 0 || errno == EINPROGRESS) << std::strerror(errno);
    return socket;
}

}  // namespace zarn::testing
