#include "ui/window/frame_presenter.hpp"

#include <cstdlib>
#include <string_view>

#include <GLFW/glfw3.h>
#include <imgui_impl_opengl3.h>

#include "ui/window/x_error_trap.hpp"

namespace zarn::ui {

namespace {

bool whole_frames_asked() {
    const char* whole = std::getenv("ZARN_UI_WHOLE_FRAMES");
    return whole != nullptr && std::string_view(whole) == "1";
}

}  // namespace

FramePresenter::FramePresenter(GLFWwindow* window)
    : window_(window), sub_buffer_(window), whole_frames_(whole_frames_asked()) {}

std::size_t FramePresenter::draw_rects(ImDrawData& draw, const std::vector<DamageRect>& rects, int height) {
    // The main view's page colour (palette::page), which covers the whole window.
    glClearColor(15 / 255.0f, 15 / 255.0f, 17 / 255.0f, 1.0f);
    glEnable(GL_SCISSOR_TEST);
    std::size_t pixels = 0;
    for (const DamageRect& rect : rects) {
        // GL counts rows from the bottom.
        glScissor(rect.x0, height - rect.y1, rect.width(), rect.height());
        glClear(GL_COLOR_BUFFER_BIT);
        DrawCut cut(draw, rect);
        ImGui_ImplOpenGL3_RenderDrawData(&draw);
        pixels += static_cast<std::size_t>(rect.width()) * static_cast<std::size_t>(rect.height());
    }
    glDisable(GL_SCISSOR_TEST);
    return pixels;
}

std::size_t FramePresenter::present(ImDrawData& draw) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    const DamageRect whole{.x0 = 0, .y0 = 0, .x1 = width, .y1 = height};

    if (!whole_frames_ && sub_buffer_.usable()) {
        XErrorTrap trap;
        if (width != shown_width_ || height != shown_height_ || start_over_) {
            // Mesa's software renderer learns the window's size only at a swap (or a
            // make-current), never at a copy: until then its back buffer keeps the old
            // size, a copy past its edge is refused by the server, and its rows are
            // counted from the old height. The swap shows the kept image once more and
            // tells it; the frame is then drawn and shown whole at the new size.
            glfwSwapBuffers(window_);
            damage_.invalidate();
            exposed_ = true;
            shown_width_ = width;
            shown_height_ = height;
            start_over_ = false;
        }
        const std::vector<DamageRect> rects = damage_.changed(draw, width, height);
        glViewport(0, 0, width, height);
        const std::size_t pixels = draw_rects(draw, rects, height);
        for (const DamageRect& rect : exposed_ ? std::vector{whole} : rects)
            sub_buffer_.show(rect.x0, rect.y0, rect.width(), rect.height(), height);
        exposed_ = false;
        // Refused (the window changed again under the frame): the next frame starts over.
        if (trap.caught() > 0) start_over_ = true;
        return pixels;
    }

    const bool kept = !whole_frames_ && canvas_.bind(width, height);
    const bool into_canvas = !whole_frames_ && canvas_.usable();
    // A new canvas holds nothing yet.
    if (into_canvas && !kept) damage_.invalidate();
    std::vector<DamageRect> rects = damage_.changed(draw, width, height);
    // The window's back buffer keeps nothing certain after a swap: a frame drawn there
    // is drawn whole.
    if (!into_canvas && (exposed_ || !rects.empty())) rects = {whole};
    if (rects.empty() && !exposed_) {
        if (into_canvas) glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return 0;
    }
    glViewport(0, 0, width, height);
    const std::size_t pixels = draw_rects(draw, rects, height);
    canvas_.copy_to_window();
    XErrorTrap trap;
    glfwSwapBuffers(window_);
    exposed_ = false;
    return pixels;
}

}  // namespace zarn::ui
