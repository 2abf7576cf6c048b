/*
 * Builds errors from system codes and renders them as text, either as a multi-line exit report or
 * joined by colons.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace zarn {

Error Error::from_system(std::string message, const std::error_code& code) {
    // The code's text becomes the sole cause, so exit_report prints it without a number under
    // "Caused by:".
    return Error{std::move(message), {code.message()}};
}

Error Error::system(const std::error_code& code) { return Error{code.message(), {}}; }

std::string exit_report(const Error& error) {
    std::string report = fmt::format("Error: {}\n", error.message);
    if (error.causes.empty()) return report;
    report += "\nCaused by:\n";
    const bool numbered = error.causes.size() >= 2;
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
        if (numbered) report += fmt::format("    {}: {}\n", i, error.causes[i]);
        else report += fmt::format("    {}\n", error.causes[i]);
    }
    return report;
}

std::string runtime_failure_report(std::string_view runtime, std::string_view what) {
    return fmt::format("Failed building the Runtime ({}): {}\n", runtime, what);
}

std::string Error::one_line() const {
    std::string line = message;
    // Message "a" with causes "b" and "c" gives "a: b: c"; without causes the message stands
    // alone.
    for (const std::string& cause : causes) line += ": " + cause;
    return line;
}

}  // namespace zarn
