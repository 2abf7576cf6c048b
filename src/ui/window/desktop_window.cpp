/*
 * Binds a desktop session to one GLFW window. The constructor gives the session its two actions on
 * the window and sends the window's close requests back to it through a static pointer, which the
 * destructor clears. The frame loop then alternates wait, which sleeps on the session's descriptor
 * and time-out as well as the window's events, with step.
 */
#include "ui/window/desktop_window.hpp"

#include <GLFW/glfw3.h>

#include "ui/window/event_wait.hpp"

namespace zarn::ui {

namespace {

void show(GLFWwindow* window) {
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
    glfwShowWindow(window);
    glfwFocusWindow(window);
}

// GLFW's callbacks take no context of ours but the window's user pointer, which the
// frame presenter has: the one session is found here.
DesktopSession*& session_of_the_window() {
    static DesktopSession* session = nullptr;
    return session;
}

// GLFW has already set the close flag when it calls this, so returning early lets the close go
// ahead, while clearing the flag keeps the frame loop running.
void on_close(GLFWwindow* window) {
    DesktopSession* session = session_of_the_window();
    if (!session || !session->closes_to_tray()) return;
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    glfwHideWindow(window);
    session->closed_to_tray();
}

}  // namespace

DesktopWindow::DesktopWindow(GLFWwindow* window, ZarnUiApp& app)
    : window_(window),
      session_(app, WindowActions{.show = [window] { show(window); },
                                  .quit = [window] { glfwSetWindowShouldClose(window, GLFW_TRUE); }}) {
    session_of_the_window() = &session_;
    glfwSetWindowCloseCallback(window_, on_close);
}

// session_ is destroyed only after this body, so neither the callback nor the pointer can reach a
// dead session.
DesktopWindow::~DesktopWindow() {
    glfwSetWindowCloseCallback(window_, nullptr);
    session_of_the_window() = nullptr;
}

void DesktopWindow::wait(Clock::time_point next_frame) {
    const BusWait bus = session_.wait();
    // Negative once next_frame has passed; wait_for_events raises that to zero and does not sleep.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next_frame - Clock::now());
    wait_for_events(left, ExtraWait{.fd = bus.fd, .events = bus.events, .timeout = bus.timeout});
}

void DesktopWindow::step() {
    session_.step([this] { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0; });
}

}  // namespace zarn::ui
