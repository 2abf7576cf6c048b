#pragma once
// One read buffer per thread, for bytes that are used up before the reader next suspends.

#include <cstddef>
#include <span>

namespace zarn {

// This thread's buffer. Defined in a file of its own so that no caller can keep its address
// across a co_await: a coroutine may resume on another thread, and a thread-local address
// kept from before would be the other thread's buffer.
std::span<char> scratch_buffer();

}  // namespace zarn
