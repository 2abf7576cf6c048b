#pragma once
// The active half of the traffic check: one DNS query sent through the tunnel's own
// device (SO_BINDTODEVICE), so that it can neither leave beside the tunnel nor be
// answered by anything but what sits behind it. Any answer with the query's id counts,
// NXDOMAIN and REFUSED included: it came back through the tunnel.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace zarn {

// Sends one query (for the root zone's NS records: it names nothing of the user's) to
// `server` port 53 through `device`, and waits at most `limit` for its answer. False
// when none came, or when the query could not be sent (no such device, say). Needs
// CAP_NET_RAW for the binding, as the daemon has.
asio::awaitable<bool> dns_answers_through(std::string device, asio::ip::address server,
                                          std::chrono::milliseconds limit);

}  // namespace zarn
