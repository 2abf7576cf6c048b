#pragma once
// Errors are values: a top-level message plus the chain of causes behind it.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zarn {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    // `message`, caused by the system error `code`.
    static Error from_system(std::string message, const std::error_code& code);
    // The system error alone, as the top-level message.
    static Error system(const std::error_code& code);

    // The message and its causes on one line, each after ": ", for logs.
    std::string one_line() const;

    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::vector<std::string> causes = {}) {
    return std::unexpected(Error{std::move(message), std::move(causes)});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The report a program prints before it exits with status 1:
// "Error: <message>" and, when there are causes, a blank line, "Caused by:" and the
// causes indented by four spaces (numbered from 0 when there are two or more).
std::string exit_report(const Error& error);

// What a program prints before it exits with status 1 when the machinery that runs its
// I/O threw while being set up: "Failed building the Runtime (<runtime>): <what>", where
// `runtime` names that machinery for the reader.
std::string runtime_failure_report(std::string_view runtime, std::string_view what);

}  // namespace zarn
