#pragma once
// Process file descriptors: a handle on one process that stays with it, so a signal
// sent through it can never reach another process that later gets the same PID.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zarn {

// glibc's pidfd wrappers come without C++ linkage, so the calls go through syscall().
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

inline int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

}  // namespace zarn
