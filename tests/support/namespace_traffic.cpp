/*
 * Makes sockets inside a network namespace and uses them from ordinary threads to count arrivals,
 * try a TCP connect or send a steady stream of datagrams. Every address first goes through
 * socket_address(), which throws before a socket exists if the address lies outside the permitted
 * ranges. Counters bind in their constructor and then run serve() on a thread of their own, while
 * the probe loop sends from its own thread. Those threads share only atomics and a descriptor with
 * their owner, and the descriptor is closed only after the thread has been joined.
 */
#include "support/namespace_traffic.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int poll_slice_ms = 50;  // how soon a stop request is seen
constexpr auto probe_interval = std::chrono::milliseconds(1);
constexpr auto probe_cap = std::chrono::seconds(30);

void require(bool done, const std::string& what) {
    if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// address:port, IPv4 or IPv6, refused unless it lies where the tests may send: the
// namespaces' links (198.18.0.0/15, the LAN 169.254.0.0/16, 2001:db8::/32), loopback, or
// the wildcard a listener binds to.
struct SocketAddress {
    // Large and aligned enough for either family. `size` is the length of the address actually
    // stored, which bind, connect and sendto need.
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress socket_address(std::string_view address, std::uint16_t port) {
    SocketAddress made;
    const std::string text(address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&made.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&made.storage);
    // inet_pton doubles as the test of the family: it returns 1 only for text that is valid in the
    // family asked for, so IPv6 is tried once IPv4 has failed.
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        made.size = sizeof *v4;
        const std::uint32_t host_order = ntohl(v4->sin_addr.s_addr);
        const bool test_link = (host_order & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
        const bool lan = (host_order & 0xFFFF0000u) == 0xA9FE0000u;        // 169.254.0.0/16
        const bool loopback = (host_order >> 24) == 127;
        if (!test_link && !lan && !loopback && host_order != INADDR_ANY)
            throw std::invalid_argument("outside 198.18.0.0/15, 169.254.0.0/16 and loopback: " + text);
        return made;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        made.size = sizeof *v6;
        const std::uint8_t* bytes = v6->sin6_addr.s6_addr;
        // The first four bytes are the whole /32 prefix; the other twelve may be anything.
        const bool documentation = bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8;
        const bool loopback = std::memcmp(bytes, in6addr_loopback.s6_addr, 16) == 0;
        const bool wildcard = std::memcmp(bytes, in6addr_any.s6_addr, 16) == 0;
        if (!documentation && !loopback && !wildcard)
            throw std::invalid_argument("outside 2001:db8::/32 and loopback: " + text);
        return made;
    }
    throw std::invalid_argument("not an IP address: " + text);
}

// A socket of `type` in `family` made inside `ns`, owned by `as_uid` when given: a socket
// takes its owner from the file-system uid of the thread that makes it, and setfsuid()
// changes only that thread's, which is a fresh one here anyway.
int socket_inside(const NetNamespace& ns, int family, int type, std::optional<uid_t> as_uid) {
    // A socket stays in the namespace it was made in, so the descriptor returned can be used from
    // threads outside it.
    return ns.inside([family, type, as_uid] {
        // setfsuid returns the previous uid, which is kept so that it can be put back once the
        // socket exists.
        const long previous = as_uid ? ::syscall(SYS_setfsuid, *as_uid) : 0;
        const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        // Restoring the uid may change errno, and require() below reports the one socket() left.
        const int saved = errno;
        if (as_uid) ::syscall(SYS_setfsuid, previous);
        errno = saved;
        require(fd >= 0, "socket");
        return fd;
    });
}

// A non-blocking socket of `type` bound to address:port inside `ns` (listening, for TCP),
// and the port it got.
std::pair<int, std::uint16_t> bound_inside(const NetNamespace& ns, int type, std::string_view address,
                                           std::uint16_t port) {
    const SocketAddress where = socket_address(address, port);
    // Non-blocking, because take() runs on the counter's thread: an accept or recv that blocked
    // there would keep the thread from seeing the stop request, and the destructor would hang in
    // join().
    const int fd = socket_inside(ns, where.family(), type | SOCK_NONBLOCK, std::nullopt);
    // Lets a test bind a fixed port again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SocketAddress bound;
    bound.size = sizeof bound.storage;
    // The chain stops at the first call that fails, leaving that call's errno. Datagram sockets
    // skip listen(), and getsockname() finds the port the kernel chose when 0 was asked for.
    const bool done = ::bind(fd, where.get(), where.size) == 0 && (type != SOCK_STREAM || ::listen(fd, 64) == 0) &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.size) == 0;
    // The descriptor is a plain int that nothing else would close, so it is closed before
    // require() can throw, with errno kept across the close for the message.
    const int saved = errno;
    if (!done) ::close(fd);
    errno = saved;
    require(done, "listening on " + std::string(address) + ":" + std::to_string(port) + " in " + ns.name());
    // The port sits at the same offset in both families' addresses.
    return {fd, ntohs(reinterpret_cast<const sockaddr_in*>(&bound.storage)->sin_port)};
}

// Until `stop`: whenever `fd` is readable, take() once.
template <class Take>
void serve(int fd, const std::atomic<bool>& stop, Take take) {
    // With nothing arriving, poll gives up after each slice and the flag is read again, so a stop
    // request waits about 50 ms at most for an idle socket.
    while (!stop.load()) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, poll_slice_ms) > 0) take();
    }
}

}  // namespace

ArrivalCounter::ArrivalCounter(const NetNamespace& ns, int type, std::string_view address, std::uint16_t port,
                               std::function<int(int fd)> take) {
    // The socket is bound, and listening for TCP, before the thread starts. Whatever arrives
    // between the two waits in the kernel's queue and is counted once the thread polls.
    std::tie(fd_, port_) = bound_inside(ns, type, address, port);
    thread_ = std::thread([this, take = std::move(take)] { serve(fd_, stop_, [&] { count_ += take(fd_); }); });
}

ArrivalCounter::~ArrivalCounter() {
    // The order matters: the thread must be gone before the descriptor is closed, or it could poll
    // a number that has since been given to another file.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

TcpCounter::TcpCounter(const NetNamespace& ns, std::string_view address, std::uint16_t port)
    : ArrivalCounter(ns, SOCK_STREAM, address, port, [](int fd) {
          // Takes one connection a round; any others keep the socket readable, so the next poll
          // returns at once. A connection that can no longer be accepted counts as 0.
          const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection < 0) return 0;
          ::close(connection);
          return 1;
      }) {}

UdpCounter::UdpCounter(const NetNamespace& ns, std::string_view address, std::uint16_t port)
    : ArrivalCounter(ns, SOCK_DGRAM, address, port, [](int fd) {
          char datagram[2048];
          // Reads until recv fails, which on this non-blocking socket happens when the queue is
          // empty. An empty datagram returns 0 and still counts, and one longer than the buffer is
          // cut short but counts once.
          int taken = 0;
          while (::recv(fd, datagram, sizeof datagram, 0) >= 0) ++taken;
          return taken;
      }) {}

std::ostream& operator<<(std::ostream& out, Reach reach) {
    switch (reach) {
        case Reach::connected: return out << "connected";
        case Reach::refused: return out << "refused";
        case Reach::timed_out: return out << "timed_out";
        case Reach::other: return out << "other";
    }
    return out << "Reach(" << static_cast<int>(reach) << ")";
}

Reach tcp_reach(const NetNamespace& ns, std::string_view address, std::uint16_t port, std::chrono::milliseconds limit,
                std::optional<uid_t> as_uid) {
    const SocketAddress target = socket_address(address, port);
    const int fd = socket_inside(ns, target.family(), SOCK_STREAM | SOCK_NONBLOCK, as_uid);
    // Collects the outcome from whichever step settles it: connect itself, the wait, or the
    // socket's pending error. 0 means connected.
    int error = 0;
    if (::connect(fd, target.get(), target.size) != 0) error = errno;
    if (error == EINPROGRESS) {
        pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
        int ready = 0;
        const auto deadline = Clock::now() + limit;
        do {
            // Worked out again on each round, so that interrupting signals do not stretch the
            // limit. It is held at 0 or more because poll takes a negative timeout as waiting for
            // ever.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        } while (ready < 0 && errno == EINTR);
        socklen_t size = sizeof error;
        // Writable means only that the connect has finished; SO_ERROR then tells how, with 0 for
        // success. Running out of time is given the same error as the kernel's own timeout, so
        // both end as timed_out.
        if (ready <= 0) error = ETIMEDOUT;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
    ::close(fd);
    switch (error) {
        case 0: return Reach::connected;
        case ECONNREFUSED: return Reach::refused;
        case ETIMEDOUT: return Reach::timed_out;
        default: return Reach::other;
    }
}

UdpProbeLoop::UdpProbeLoop(const NetNamespace& ns, std::string_view address, std::uint16_t port,
                           std::optional<uid_t> as_uid) {
    const SocketAddress target = socket_address(address, port);
    fd_ = socket_inside(ns, target.family(), SOCK_DGRAM, as_uid);
    // `target` is captured by value because the constructor's local is gone while the thread still
    // sends.
    thread_ = std::thread([this, target] {
        const auto end = Clock::now() + probe_cap;
        const char probe[] = "probe";
        while (!stop_.load() && Clock::now() < end) {
            // A refused send is counted and the loop goes on, so a firewall change in mid-stream
            // shows up as one count stopping and the other rising.
            if (::sendto(fd_, probe, sizeof probe, 0, target.get(), target.size) >= 0) ++sent_;
            else ++errors_;
            std::this_thread::sleep_for(probe_interval);
        }
    });
}

void UdpProbeLoop::stop() {
    // The thread is joined before the descriptor it sends on is closed. joinable() and the -1 make
    // a second call harmless, such as the destructor's after an explicit stop(), and the counts
    // can still be read afterwards.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace zarn::testing
