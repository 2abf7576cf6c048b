#pragma once
// Where a frame differs from the one before it. Rendering in software costs by the pixel
// (every blended pixel goes through the rasteriser), and most frames change a small part
// of the window: the ticker's line, the connect button's glow, a hovered row. So each
// frame's triangles are compared with the last frame's, and only the pixels under the
// ones that appeared or went away are drawn again; the rest of the image is kept.
//
// A triangle is known by its three vertices (position, texture position, colour), its
// texture and its clip rectangle. One that is in both frames covers the same pixels with
// the same colours, so it needs nothing; one that is in one frame only marks the pixels
// of its bounding box. When the frame's shape changes (its size, or the order of its
// windows, whose overlaps the comparison cannot see), the whole frame is drawn.

#include <cstdint>
#include <vector>

#include <imgui.h>

namespace zarn::ui {

// A rectangle of the framebuffer in pixels, origin at the top left, `x1`/`y1` past the end.
struct DamageRect {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;

    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool operator==(const DamageRect&) const = default;
};

class FrameDamage {
public:
    // Changed pixels are gathered in square tiles of this side, then merged into at most
    // `max_rects` rectangles (past that, into one around them all).
    static constexpr int tile = 8;
    static constexpr std::size_t max_rects = 8;

    // The rectangles where `draw` differs from the last frame given; none when nothing
    // does. The whole framebuffer after invalidate(), or when the frame's shape changed.
    std::vector<DamageRect> changed(const ImDrawData& draw, int framebuffer_width, int framebuffer_height);
    // What was drawn is gone (the window was exposed or resized): the next frame is whole.
    void invalidate() { whole_ = true; }

private:
    struct Triangle {
        std::uint64_t key = 0;
        DamageRect box;
    };
    // Open addressing over 64-bit keys; 0 marks a free slot (no key is 0).
    class KeySet {
    public:
        void fill(const std::vector<Triangle>& triangles);
        bool contains(std::uint64_t key) const;

    private:
        std::vector<std::uint64_t> slots_;
        std::size_t mask_ = 0;
    };

    void collect(const ImDrawData& draw, int width, int height);
    void mark(const DamageRect& box);
    std::vector<DamageRect> merged_tiles() const;

    bool whole_ = true;
    std::uint64_t shape_ = 0;
    std::vector<Triangle> last_;
    std::vector<Triangle> current_;
    KeySet last_keys_;
    KeySet current_keys_;
    int columns_ = 0;
    int rows_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> tiles_;
};

// While it lives, `draw` holds only what reaches into `area`: the triangles whose bounds
// miss it are left out, and every command's clip rectangle is cut to it (commands left
// with nothing are skipped by the renderer). A software renderer shades and sets up every
// triangle it is given, whatever the clip, so this is most of what drawing a small
// rectangle saves. Everything is put back when it goes.
class DrawCut {
public:
    DrawCut(ImDrawData& draw, const DamageRect& area);
    ~DrawCut();
    DrawCut(const DrawCut&) = delete;
    DrawCut& operator=(const DrawCut&) = delete;

private:
    struct Saved {
        ImVec4 clip;
        unsigned int offset;
        unsigned int count;
    };
    ImDrawData& draw_;
    std::vector<Saved> commands_;
    std::vector<ImVector<ImDrawIdx>> indices_;
};

}  // namespace zarn::ui
