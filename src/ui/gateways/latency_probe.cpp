/*
 * Times the opening of a TCP connection. latency_target() picks the endpoint text, and
 * probe_latency() splits and resolves it, then starts a non-blocking connect to the first address,
 * whose result finish_connect() awaits against a fixed deadline. The clock starts after name
 * resolution, so neither the measured time nor the limit covers the resolver.
 */
#include "ui/gateways/latency_probe.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/host_port.hpp"
#include "core/server.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace zarn::ui {
namespace {

using Clock = std::chrono::steady_clock;

struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

std::unexpected<std::string> unreachable(int error) {
    return std::unexpected("unreachable: " + std::string(std::strerror(error)));
}

// The outcome of a connect already started on the non-blocking `fd`: 0 once connected.
int finish_connect(int fd, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so an interrupted poll does not restart the limit. Rounded
        // up because poll takes whole milliseconds: 0.4 ms left becomes a wait of 1, where
        // truncation would give 0 and report a time-out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) continue;  // the loop's own check ends it at the deadline
        int error = 0;
        socklen_t size = sizeof error;
        // Being writable does not mean connected: a refused connect wakes poll too. SO_ERROR holds
        // the real result, 0 on success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
}

}  // namespace

std::string latency_target(const ServerView& server) {
    std::string_view chosen = trim_unicode_space(server.address);
    // An address of nothing but spaces is empty after the trim, so it falls back to the host as
    // well.
    if (chosen.empty()) chosen = trim_unicode_space(server.host);
    // The daemon's rule for a server's address, so both probe the same endpoint.
    Server endpoint;
    endpoint.address = chosen;
    return connect_address(endpoint);
}

Outcome<std::chrono::nanoseconds> probe_latency(std::string_view target, std::chrono::milliseconds limit) {
    const std::optional<HostAndPort> parts = split_host_port(target);
    if (!parts) return std::unexpected("resolve failed: invalid endpoint \"" + std::string(target) + "\"");
    const std::string& host = parts->host;
    const std::string& port = parts->port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number; a service name such as "https" fails to resolve instead of being
    // looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
        // EAI_SYSTEM leaves the reason in errno; its own text would only say "System error".
        const char* reason = error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error);
        return std::unexpected("resolve failed: " + std::string(reason));
    }
    const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);
    if (!addresses) return std::unexpected("no endpoint address");
    const addrinfo& first = *addresses;

    const Clock::time_point start = Clock::now();
    const UniqueFd socket(
        ::socket(first.ai_family, first.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, first.ai_protocol));
    if (socket.get() < 0) return unreachable(errno);
    int error = 0;
    if (::connect(socket.get(), first.ai_addr, first.ai_addrlen) != 0) {
        error = errno;
        // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once
        // skips this block and leaves error at 0. The deadline counts from start, so socket
        // creation uses up part of the limit.
        if (error == EINPROGRESS) error = finish_connect(socket.get(), start + limit);
    }
    if (error != 0) return unreachable(error);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace zarn::ui
