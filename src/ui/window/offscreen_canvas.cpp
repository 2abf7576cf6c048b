/*
 * Keeps an image in a colour renderbuffer behind a framebuffer, rebuilding both when the size
 * changes. bind directs drawing there and tells whether the earlier image survived; copy_to_window
 * then blits it and leaves the window's framebuffer bound. The destructor calls GL too, so the
 * context must still be current then.
 */
#include "ui/window/offscreen_canvas.hpp"

#include <GL/glext.h>

namespace zarn::ui {

OffscreenCanvas::~OffscreenCanvas() { release(); }

void OffscreenCanvas::release() {
    if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
    if (colour_ != 0) glDeleteRenderbuffers(1, &colour_);
    framebuffer_ = 0;
    colour_ = 0;
}

bool OffscreenCanvas::bind(int width, int height) {
    // A size that failed stays recorded with framebuffer_ at 0, so asking for it again ends here
    // without another attempt.
    if (width == width_ && height == height_) {
        if (framebuffer_ == 0) return false;
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        return true;
    }
    release();
    width_ = width;
    height_ = height;
    if (width <= 0 || height <= 0) return false;
    glGenRenderbuffers(1, &colour_);
    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        release();
    }
    // False even when the new canvas is complete and bound: fresh storage has undefined contents,
    // so the caller has to draw all of it.
    return false;
}

void OffscreenCanvas::copy_to_window() const {
    if (framebuffer_ == 0) return;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace zarn::ui
