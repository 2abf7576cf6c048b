#pragma once
// Plain TCP sockets on 127.0.0.1 for the tests and benchmarks that stand in for
// servers: a listener that is never accepted from unless asked, a port where nothing
// listens, and connects. A failure to set one up throws: it is the rig, not the code
// under test, that broke.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

inline void require(bool done, const char* what) {
    if (!done) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The port `fd` is bound to.
inline std::uint16_t bound_port(const OwnedFd& fd) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    require(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) == 0, "getsockname");
    return ntohs(bound.sin_port);
}

// A socket bound to an ephemeral port of 127.0.0.1.
inline OwnedFd bind_loopback() {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any_port = loopback_address(0);
    require(fd.get() >= 0 && ::bind(fd.get(), as_sockaddr(any_port), sizeof any_port) == 0, "bind 127.0.0.1");
    return fd;
}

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

    // How many connections came in since the last call, each taken and closed.
    int take_connections() const {
        int count = 0;
        for (; has_pending(std::chrono::milliseconds(0)); ++count) OwnedFd(::accept(fd.get(), nullptr, nullptr));
        return count;
    }
};

// Bound to an ephemeral port of 127.0.0.1; with `backlog` 0 its accept queue holds one connection.
inline LoopbackListener listen_on_loopback(int backlog = 16) {
    OwnedFd fd = bind_loopback();
    require(::listen(fd.get(), backlog) == 0, "listen");
    const std::uint16_t port = bound_port(fd);
    return LoopbackListener{std::move(fd), port};
}

// A port that was just free and has nothing listening: connecting to it is refused.
inline std::uint16_t refusing_port() { return bound_port(bind_loopback()); }

inline std::string refusing_target() { return "127.0.0.1:" + std::to_string(refusing_port()); }

// A connect that waits for the outcome; nothing when it is refused.
inline std::optional<OwnedFd> connect_to_loopback(std::uint16_t port) {
    OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback_address(port);
    if (socket.get() < 0 || ::connect(socket.get(), as_sockaddr(address), sizeof address) != 0) return std::nullopt;
    return socket;
}

// A listener whose one-place accept queue is already full: the kernel drops further
// handshakes, so a connect to it neither succeeds nor is refused until it gives up.
struct SilentListener {
    LoopbackListener listener;
    OwnedFd filler;  // the connection that fills the queue

    std::string target() const { return listener.target(); }
};

inline SilentListener silent_listener() {
    LoopbackListener listener = listen_on_loopback(0);
    std::optional<OwnedFd> filler = connect_to_loopback(listener.port);
    require(filler.has_value(), "fill the queue of 127.0.0.1");
    return SilentListener{std::move(listener), std::move(*filler)};
}

// A connect started without waiting for it to finish.
inline OwnedFd connect_nonblocking(std::uint16_t port) {
    OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in address = loopback_address(port);
    const int started = ::connect(socket.get(), as_sockaddr(address), sizeof address);
    require(started == 0 || errno == EINPROGRESS, "connect to 127.0.0.1");
    return socket;
}

}  // namespace zarn::testing
