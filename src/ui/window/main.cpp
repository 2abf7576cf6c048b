// zarn_ui: the desktop GUI. One window; the daemon is reached over its local socket.

#include <csignal>
#include <cstdio>
#include <string_view>

#include "core/build_settings.hpp"
#include "ui/launch_helper.hpp"
#include "ui/window/window.hpp"

namespace {

constexpr const char* usage = "Usage: zarn_ui [--version] [--help]\n";

}  // namespace

int main(int argc, char** argv) {
    // The last step of a launch outside the VPN (launch_helper.hpp): no window at all.
    if (argc >= 3 && argv[1] == zarn::ui::exec_with_saved_stderr_flag && std::string_view(argv[2]) == "--")
        return zarn::ui::exec_with_saved_stderr(argv + 3);
    // Answered before any window or socket is opened, so they work without a display.
    if (argc > 1) {
        const std::string_view first = argv[1];
        const bool version = first == "--version";
        const bool help = first == "--help" || first == "-h";
        if (argc == 2 && version) {
            std::printf("%s\n", zarn::build_settings::version_line("zarn_ui").c_str());
            return 0;
        }
        if (argc == 2 && help) {
            std::printf("ZARN Linux desktop window\n%s", usage);
            return 0;
        }
        std::fprintf(stderr, "error: unexpected argument '%s'\n\n%s", (version || help) ? argv[2] : argv[1], usage);
        return 2;
    }
    // A daemon that hangs up mid-request must not end the GUI.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto ran = zarn::ui::run_window(); !ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
