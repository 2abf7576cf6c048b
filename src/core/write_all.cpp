/*
 * Loops over write() on a shrinking view of the unwritten rest; empty content returns 0 without a
 * system call.
 */
#include "core/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace zarn {

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        // With 3 of 10 bytes taken, 7 remain.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace zarn
