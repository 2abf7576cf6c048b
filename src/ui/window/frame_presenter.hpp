#pragma once
// Puts a frame on the screen at the least cost: nothing when it shows what is already
// there, otherwise only its changed rectangles drawn again over the image that was kept.
// Where the driver can show part of the back buffer (SubBufferCopy), the back buffer is
// never swapped: it keeps the image, and only the changed rectangles are drawn and
// shown. Elsewhere the image is kept in an offscreen canvas, drawn into the same way and
// copied whole to the back buffer, then swapped. A lost window (exposed, resized) is
// shown again from the kept image. A size change begins with a swap, which is when a
// software renderer learns the new size; a frame the server refused (XErrorTrap) costs
// only itself.

#include <cstddef>

#include <imgui.h>

#include "ui/screens/frame_damage.hpp"
#include "ui/window/offscreen_canvas.hpp"
#include "ui/window/sub_buffer_copy.hpp"

struct GLFWwindow;

namespace zarn::ui {

class FramePresenter {
public:
    // ZARN_UI_WHOLE_FRAMES=1 draws every changed frame whole and swaps, as before the
    // image was kept: for a driver that misbehaves, and as the benchmark's baseline.
    explicit FramePresenter(GLFWwindow* window);

    // Draws and shows `draw` as needed; how many pixels it drew (none when nothing
    // changed, and when a lost window was shown again from the kept image).
    std::size_t present(ImDrawData& draw);
    // The window's contents were lost: the next frame is shown even if nothing changed.
    void exposed() { exposed_ = true; }

private:
    std::size_t draw_rects(ImDrawData& draw, const std::vector<DamageRect>& rects, int height);

    GLFWwindow* window_;
    FrameDamage damage_;
    OffscreenCanvas canvas_;
    SubBufferCopy sub_buffer_;
    bool exposed_ = true;
    bool whole_frames_ = false;
    // The size last shown without a swap, and whether the next frame must begin with one.
    int shown_width_ = 0;
    int shown_height_ = 0;
    bool start_over_ = false;
};

}  // namespace zarn::ui
