#include "ui/gateways/page_opener.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zarn::ui {

void open_page(const std::string& address) {
    std::string program = "xdg-open";
    std::string argument = address;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp, never fork: the GUI has threads of its own.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
    // A browser started by xdg-open can outlive the GUI's interest by hours: wait for it
    // off the GUI thread, only to reap it.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the program is reaped when the GUI exits instead.
    }
}

}  // namespace zarn::ui
