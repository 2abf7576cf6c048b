#pragma once
// The window's sleep between frames: until an X event, the session bus's descriptor, or
// the time-out, whichever comes first. It reads no event: the caller looks at the X
// events it wants before GLFW takes the rest (glfwPollEvents). One poll() holds
// both, so a notification's reply or a tray menu click wakes the loop as a key press does,
// and glfwPostEmptyEvent (a client message on X11) still wakes it from another thread.

#include <chrono>
#include <optional>

namespace zarn::ui {

// A descriptor to wait on beside the display's (fd -1: none) and the longest wait it allows.
struct ExtraWait {
    int fd = -1;
    short events = 0;
    std::optional<std::chrono::microseconds> timeout;
};

// Waits at most `timeout` (or the extra's, when shorter). Without a display descriptor (a
// GLFW that is not on X11) it falls back to glfwWaitEventsTimeout, which reads the events.
void wait_for_events(std::chrono::microseconds timeout, const ExtraWait& extra);

}  // namespace zarn::ui
