/*
 * Builds the socket limits from their defaults, letting one environment variable replace the
 * timeout; the lookup is a parameter, and the overload without one reads the process environment.
 */
#include "daemon/socket/socket_limits.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace zarn {

Result<SocketLimits> SocketLimits::from_env(const EnvironmentLookup& variable) {
    SocketLimits limits;
    const std::optional<std::string> text = variable(socket_timeout_variable);
    if (!text || text->empty()) return limits;
    // A day at most: a longer hold is no bound at all.
    constexpr std::uint64_t largest = 24ull * 60 * 60 * 1000;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Parsing stops at the first non-digit, so "10s" yields 10 without an error and only the end
    // check rejects it; "-5" fails outright because the type is unsigned.
    if (error != std::errc{} || end != text->data() + text->size() || value == 0 || value > largest)
        return fail(
            fmt::format("{} must be a whole number from 1 to {}, not \"{}\"", socket_timeout_variable, largest, *text));
    limits.timeout = std::chrono::milliseconds(value);
    return limits;
}

Result<SocketLimits> SocketLimits::from_env() { return from_env(process_environment); }

}  // namespace zarn
