/*
 * Follows the X server's visibility events for the window, keeping the latest state in covered_,
 * which seen combines with GLFW's own visible and iconified attributes.
 */
#include "ui/window/window_visibility.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace zarn::ui {

WindowVisibility::WindowVisibility(GLFWwindow* window) : window_(window) {
    Display* display = glfwGetX11Display();
    const Window x_window = glfwGetX11Window(window);
    if (display == nullptr || x_window == None) return;
    // One event mask per client and window: the toolkit's own is kept, ours added to it.
    XWindowAttributes attributes{};
    // Without the current mask nothing is selected, since XSelectInput would replace the toolkit's
    // choice; covered_ then stays false.
    if (XGetWindowAttributes(display, x_window, &attributes) == 0) return;
    XSelectInput(display, x_window, attributes.your_event_mask | VisibilityChangeMask);
}

void WindowVisibility::update() {
    Display* display = glfwGetX11Display();
    const Window x_window = glfwGetX11Window(window_);
    if (display == nullptr || x_window == None) return;
    XEvent event;
    // Never blocks, and empties the queue of these events so that the last one wins: fully
    // obscured followed by unobscured leaves covered_ false.
    while (XCheckTypedWindowEvent(display, x_window, VisibilityNotify, &event))
        covered_ = event.xvisibility.state == VisibilityFullyObscured;
}

bool WindowVisibility::seen() const {
    return glfwGetWindowAttrib(window_, GLFW_VISIBLE) && !glfwGetWindowAttrib(window_, GLFW_ICONIFIED) && !covered_;
}

}  // namespace zarn::ui
