#pragma once
// The window's image, kept between frames in a framebuffer of our own. A window's back
// buffer holds nothing certain after a swap, so a frame that draws only where something
// changed (see FrameDamage) draws into this canvas, which keeps the rest, and the canvas
// is then copied whole to the back buffer: a copy costs far less than blending the
// window again.

#include <GL/gl.h>

namespace zarn::ui {

class OffscreenCanvas {
public:
    OffscreenCanvas() = default;
    ~OffscreenCanvas();
    OffscreenCanvas(const OffscreenCanvas&) = delete;
    OffscreenCanvas& operator=(const OffscreenCanvas&) = delete;

    // Makes the canvas `width` x `height` and the target of what is drawn next; false
    // when the size changed (what it held is gone) or when the driver has no such
    // framebuffer, in which case drawing goes to the window's back buffer as it is.
    bool bind(int width, int height);
    // Whether the canvas exists (a failed one is not tried again until the size changes).
    bool usable() const { return framebuffer_ != 0; }
    // Copies the canvas to the window's back buffer, which becomes the target again.
    void copy_to_window() const;

private:
    void release();

    GLuint framebuffer_ = 0;
    GLuint colour_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace zarn::ui
