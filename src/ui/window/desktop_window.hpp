#pragma once
// The window's side of the desktop session (state/desktop_session): the loop's wait with
// the bus in it, the tray's Show and Quit, and closing into the tray while a tray host is
// there to bring the window back.

#include <chrono>

#include "ui/state/desktop_session.hpp"

struct GLFWwindow;

namespace zarn::ui {

class DesktopWindow {
public:
    using Clock = std::chrono::steady_clock;

    DesktopWindow(GLFWwindow* window, ZarnUiApp& app);
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    // Sleeps until `next_frame` at the latest (sooner for an event, the bus, a notification
    // due); reads no window event, which the caller does next (glfwPollEvents).
    void wait(Clock::time_point next_frame);
    // The session's turn: the bus, the app's results, the icon, the menu and the
    // notifications. Needs no frame to be drawn.
    void step();

private:
    GLFWwindow* window_;
    DesktopSession session_;
};

}  // namespace zarn::ui
