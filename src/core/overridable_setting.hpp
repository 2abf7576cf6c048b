#pragma once
// Build-time settings that the environment may override, for packagers and tests.

#include <cstdlib>
#include <string>
#include <string_view>

namespace zarn {

// The variable's value when it is set and not empty, else the built-in value.
inline std::string overridable_setting(const char* variable, std::string_view built_in) {
    const char* set = std::getenv(variable);
    if (set != nullptr && *set != '\0') return set;
    return std::string(built_in);
}

}  // namespace zarn
