#pragma once
// What a window manager does to a window, done by the test where none runs: iconify and
// restore it (unmapped, with the ICCCM state a manager sets), and cover it with another
// window.

#include <string>

struct _XDisplay;

namespace zarn::e2e {

class WindowManagerStandIn {
public:
    explicit WindowManagerStandIn(const std::string& display_name);
    ~WindowManagerStandIn();
    WindowManagerStandIn(const WindowManagerStandIn&) = delete;
    WindowManagerStandIn& operator=(const WindowManagerStandIn&) = delete;

    bool connected() const { return display_ != nullptr; }
    // `window` is the X window id as xdotool prints it (decimal).
    bool iconify(const std::string& window);
    bool restore(const std::string& window);
    // An opaque window over the whole screen, above every other; removed by uncover().
    bool cover();
    void uncover();

private:
    bool set_state(unsigned long window, long state);

    _XDisplay* display_ = nullptr;
    unsigned long cover_ = 0;
};

}  // namespace zarn::e2e
