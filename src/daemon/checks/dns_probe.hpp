#pragma once
// The active half of the traffic check: one DNS query sent through the tunnel's own
// device (SO_BINDTODEVICE), so that it can neither leave beside the tunnel nor be
// answered by anything but what sits behind it. Any answer with the query's id counts,
// NXDOMAIN and REFUSED included: it came back through the tunnel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace zarn {

// Sends one query (for the root zone's NS records: it names nothing of the user's) to
// `server` port 53 through `device`, and waits at most `limit` for its answer. False
// when none came, or when the query could not be sent (no such device, say). Needs
// CAP_NET_RAW for the binding, as the daemon has.
asio::awaitable<bool> dns_answers_through(std::string device, asio::ip::address server,
                                          std::chrono::milliseconds limit);

// The query itself: header with `id` and recursion desired, one question ". NS IN".
std::vector<std::byte> root_ns_query(std::uint16_t id);

// Whether `datagram` is an answer to the query with `id`: a whole header, that id, and
// the response bit (our own query echoed back by a looping device is no answer).
bool is_answer_to(std::span<const std::byte> datagram, std::uint16_t id);

}  // namespace zarn
