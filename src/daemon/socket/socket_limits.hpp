#pragma once
// What one local client may make the daemon hold: time per connection, and memory for
// requests and replies in all.

#include <chrono>
#include <cstddef>

#include "core/environment.hpp"
#include "core/error.hpp"

namespace zarn {

inline constexpr const char* socket_timeout_variable = "ZARN_SOCKET_TIMEOUT_MS";

struct SocketLimits {
    // How long a client has to send its whole request line, counted from the accept,
    // and to take its whole reply, counted from the first write. The time spent
    // answering the request is not the client's.
    std::chrono::milliseconds timeout{10'000};
    // Partial request lines kept across reads, all connections together. A line that
    // arrives whole in one read is parsed where it was read and takes none of it.
    std::size_t request_bytes = 16 * 1024 * 1024;
    // Replies held for clients that have not yet taken them, all connections together.
    // A reply the socket takes at once takes none of it; one that does not fit makes room
    // by cutting those whose clients have gone longest without taking any of theirs.
    std::size_t reply_bytes = 32 * 1024 * 1024;

    // The timeout may be changed with ZARN_SOCKET_TIMEOUT_MS; a value that is not a whole
    // number of milliseconds in range is an error naming the variable.
    static Result<SocketLimits> from_env(const EnvironmentLookup& variable);
    static Result<SocketLimits> from_env();

    bool operator==(const SocketLimits&) const = default;
};

}  // namespace zarn
