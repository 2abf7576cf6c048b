/*
 * Plays a window manager's part over one X connection, opened by the constructor and held until
 * destruction. Minimising and restoring pair an unmap or a map with the matching WM_STATE value,
 * so clients that look at either see the same story. The calls that change windows do nothing
 * without a connection and end in XSync, so the server has handled their requests before they
 * return. A zero cover_ means no cover exists, which limits the object to one at a time.
 */
#include "window_manager_stand_in.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarn::e2e {

WindowManagerStandIn::WindowManagerStandIn(const std::string& display_name)
    : display_(XOpenDisplay(display_name.c_str())) {}

WindowManagerStandIn::~WindowManagerStandIn() {
    if (display_ == nullptr) return;
    uncover();
    XCloseDisplay(display_);
}

bool WindowManagerStandIn::set_state(unsigned long window, long state) {
    // WM_STATE: the state and the icon window, of type WM_STATE.
    const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    // Xlib takes format 32 data as an array of long, even where long is 64 bits wide, so a fixed
    // 32-bit type would be misread here.
    const long value[2] = {state, None};
    XChangeProperty(display_, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), 2);
    return true;
}

bool WindowManagerStandIn::iconify(const std::string& window) {
    if (display_ == nullptr || window.empty()) return false;
    const unsigned long id = std::stoul(window);
    XUnmapWindow(display_, id);
    set_state(id, IconicState);
    XSync(display_, False);
    return true;
}

bool WindowManagerStandIn::restore(const std::string& window) {
    if (display_ == nullptr || window.empty()) return false;
    const unsigned long id = std::stoul(window);
    set_state(id, NormalState);
    XMapRaised(display_, id);
    XSync(display_, False);
    return true;
}

bool WindowManagerStandIn::cover() {
    if (display_ == nullptr || cover_ != 0) return false;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a running window manager from framing, moving or refusing the cover.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    cover_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                           static_cast<unsigned>(DisplayWidth(display_, screen)),
                           static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, cover_);
    XSync(display_, False);
    return cover_ != 0;
}

void WindowManagerStandIn::uncover() {
    if (display_ == nullptr || cover_ == 0) return;
    XDestroyWindow(display_, cover_);
    XSync(display_, False);
    cover_ = 0;
}

}  // namespace zarn::e2e
