#include "ui/launch_helper.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zarn::ui {

int exec_with_saved_stderr(char** command) {
    // The pipe stays open here only until the exec succeeds: its end is the GUI's sign.
    const int pipe_end = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, saved_stderr_fd + 1);
    if (pipe_end >= 0 && ::write(pipe_end, &handed_over_mark, 1) < 0) {
        // The GUI is gone: the command still runs.
    }
    if (::dup2(saved_stderr_fd, STDERR_FILENO) >= 0) {
        ::close(saved_stderr_fd);
    } else if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        // No saved standard error: better none than the pipe, which ends with the GUI.
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    if (command[0] == nullptr) {
        if (pipe_end >= 0) ::dprintf(pipe_end, "no command to run\n");
        return 2;
    }
    ::execvp(command[0], command);
    const int error = errno;
    if (pipe_end >= 0) ::dprintf(pipe_end, "cannot run %s: %s\n", command[0], std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

}  // namespace zarn::ui
