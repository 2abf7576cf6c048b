// zarn_ui: the desktop GUI. One window; the daemon is reached over its local socket.

#include <csignal>
#include <cstdio>

#include "ui/window/window.hpp"

int main() {
    // A daemon that hangs up mid-request must not end the GUI.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto ran = zarn::ui::run_window(); !ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
