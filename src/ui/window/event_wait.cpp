#include "ui/window/event_wait.hpp"

#include <algorithm>
#include <array>

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <poll.h>

// GLFW's native access to the display, as glfw3native.h declares it with
// GLFW_EXPOSE_NATIVE_X11; that header also pulls in XRandR's, which the loop needs not.
extern "C" Display* glfwGetX11Display(void);

namespace zarn::ui {

void wait_for_events(std::chrono::microseconds timeout, const ExtraWait& extra) {
    if (extra.timeout) timeout = std::min(timeout, *extra.timeout);
    timeout = std::max(timeout, std::chrono::microseconds(0));
    Display* display = glfwGetX11Display();
    if (!display) {
        if (extra.fd >= 0 && timeout > std::chrono::milliseconds(50)) timeout = std::chrono::milliseconds(50);
        if (timeout.count() > 0) glfwWaitEventsTimeout(std::chrono::duration<double>(timeout).count());
        return;
    }
    // What we wrote must reach the server before we sleep on its answer, and an event
    // already read into Xlib's queue (by a GL call, say) leaves the descriptor quiet: it
    // is handled now, not after the time-out. XPending does both: it flushes, and reads
    // what is there without blocking.
    if (XPending(display) == 0 && timeout.count() > 0) {
        std::array<pollfd, 2> fds{pollfd{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = extra.fd, .events = extra.events, .revents = 0}};
        const nfds_t count = extra.fd >= 0 ? 2 : 1;
        // Rounded up: a wait cut short by rounding down would only spin until the time.
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        const int limit = static_cast<int>(std::min<long long>(millis, 60'000));
        // A signal ends the wait early; the loop comes back here at once if nothing is due.
        (void)::poll(fds.data(), count, limit);
    }
}

}  // namespace zarn::ui
