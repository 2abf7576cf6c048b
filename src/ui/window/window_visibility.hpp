#pragma once
// Whether anyone can see the window: not hidden, not iconified, and not fully covered by
// other windows. A window nobody sees draws nothing; what arrives meanwhile is applied
// all the same, and the first frame after it shows again brings the screen up to date.
//
// Covered is known from the X server's visibility events, which the toolkit does not
// pass on: they are asked for on the window and taken from the queue before the
// toolkit reads it. Under a compositing window manager every window counts as
// unobscured, so there only hidden and iconified windows stop drawing.

struct GLFWwindow;

namespace zarn::ui {

class WindowVisibility {
public:
    explicit WindowVisibility(GLFWwindow* window);

    // Takes the visibility events that have arrived; call it before the toolkit reads
    // its events.
    void update();
    bool seen() const;

private:
    GLFWwindow* window_;
    bool covered_ = false;
};

}  // namespace zarn::ui
