#pragma once
// Showing part of the window's back buffer without a swap, where the OpenGL driver can
// (GLX_MESA_copy_sub_buffer, which Mesa's software renderers have). Without a swap the
// back buffer keeps what was drawn into it, so a frame draws only where it changed, into
// the back buffer itself, and only those rectangles travel to the screen: in software,
// copying the whole window each frame would cost more than drawing the change.

struct GLFWwindow;

namespace zarn::ui {

class SubBufferCopy {
public:
    // Usable when the window's display and driver have the extension.
    explicit SubBufferCopy(GLFWwindow* window);

    bool usable() const { return copy_ != nullptr; }
    // Shows the back buffer's rectangle (origin at the window's top left, as ImGui
    // counts) in a window `height` pixels high.
    void show(int x, int y, int width, int height, int window_height) const;

private:
    using Copy = void (*)(void*, unsigned long, int, int, int, int);
    GLFWwindow* window_;
    Copy copy_ = nullptr;
};

}  // namespace zarn::ui
