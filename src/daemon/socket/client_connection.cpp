/*
 * Writes to a client and identifies it through the raw descriptor alone, so neither needs the
 * connection to have joined the event loop.
 */
#include "daemon/socket/client_connection.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace zarn {

Step write_available(const Connection& connection, std::string_view& rest) {
    while (!rest.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, where a SIGPIPE would by
        // default end the whole daemon.
        const ssize_t sent = ::send(connection.descriptor(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::wait;
        return Step::drop;  // the client went away
    }
    return Step::done;
}

Caller caller_of(const Connection& connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.descriptor(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return Caller{};
    return Caller{.uid = peer.uid, .pid = peer.pid};
}

}  // namespace zarn
