#pragma once
// How long after its start the start-up check looks at a new client. A header of its
// own, so that the end-to-end tests can wait past it without the daemon's code.

#include <chrono>

namespace zarn {

inline constexpr std::chrono::seconds startup_check_delay{3};

}  // namespace zarn
