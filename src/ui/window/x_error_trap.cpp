#include "ui/window/x_error_trap.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace zarn::ui {

namespace {

// The innermost trap in force. Frames are drawn and shown on one thread, the only one
// that sets a trap.
XErrorTrap*& current_trap() {
    static XErrorTrap* trap = nullptr;
    return trap;
}

int count_error(Display*, XErrorEvent*) {
    if (XErrorTrap* trap = current_trap()) trap->count();
    return 0;
}

}  // namespace

XErrorTrap::XErrorTrap() {
    if (glfwGetX11Display() == nullptr) return;
    outer_ = current_trap();
    current_trap() = this;
    // A function pointer converted to another function pointer type and back is the
    // same function.
    previous_ = reinterpret_cast<AnyFunction>(XSetErrorHandler(count_error));
    installed_ = true;
}

XErrorTrap::~XErrorTrap() {
    if (!installed_) return;
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
    current_trap() = outer_;
}

}  // namespace zarn::ui
