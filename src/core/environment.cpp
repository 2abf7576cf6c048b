/*
 * Copies what getenv finds into an owned string, keeping set-but-empty apart from unset.
 */
#include "core/environment.hpp"

#include <cstdlib>

namespace zarn {

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace zarn
