#include "ui/window/x11_wait.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <poll.h>

namespace zarn::ui {

void wait_for_events(std::chrono::steady_clock::time_point until) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    Display* display = glfwGetX11Display();
    if (display == nullptr) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(left).count());
        return;
    }
    // What was written must reach the server before the sleep, and an event already read
    // into the queue would never make the connection readable.
    XFlush(display);
    if (XPending(display) > 0) return;
    pollfd connection{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    (void)::poll(&connection, 1, static_cast<int>(milliseconds));
}

}  // namespace zarn::ui
