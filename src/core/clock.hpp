#pragma once
// The wall clock as the suite's records and files give it.

#include <cstdint>

namespace zarn {

// Whole seconds since the Unix epoch; 0 while the clock stands before it.
std::uint64_t unix_now();

}  // namespace zarn
