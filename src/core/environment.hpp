#pragma once
// Environment variables read through a function, so that tests can hand in their own.

#include <functional>
#include <optional>
#include <string>

namespace zarn {

// Reads one environment variable: its value, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The lookup in this process's own environment.
std::optional<std::string> process_environment(const char* name);

}  // namespace zarn
