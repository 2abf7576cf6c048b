#include "daemon/socket/scratch_buffer.hpp"

#include <memory>

namespace zarn {

std::span<char> scratch_buffer() {
    // As much as a socket's receive buffer usually holds: most requests come in one read.
    constexpr std::size_t size = 64 * 1024;
    thread_local const auto buffer = std::make_unique_for_overwrite<char[]>(size);
    return {buffer.get(), size};
}

}  // namespace zarn
