/*
 * Finds which parts of the framebuffer differ between two successive ImGui frames, and cuts draw
 * data down to one such part. changed() reduces each visible triangle to a hash of what it draws
 * and a pixel box, marks the tiles under triangles whose key is in only one of the two frames, and
 * merges these tiles into rectangles. A change that triangles cannot describe, such as another
 * size or window order, yields the whole frame instead. DrawCut edits the draw data in place and
 * its destructor puts it back, so changed() must see the data while no cut is alive.
 */
#include "ui/screens/frame_damage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zarn::ui {

namespace {

// The result depends on the order of the values. The multiplication carries differences only
// towards the high bits; the shift brings them down again to the low bits, from which KeySet takes
// its slot.
std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    hash = (hash ^ value) * 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 31);
}

// Hashes the exact bits, so the slightest move gives another key. The widening to 64 bits selects
// the integer overload; a 32-bit value would be ambiguous between it and this one.
std::uint64_t mix(std::uint64_t hash, float value) {
    return mix(hash, std::uint64_t{std::bit_cast<std::uint32_t>(value)});
}

std::uint64_t mix(std::uint64_t hash, const ImVec2& value) { return mix(mix(hash, value.x), value.y); }

std::uint64_t mix(std::uint64_t hash, const ImVec4& value) {
    return mix(mix(mix(mix(hash, value.x), value.y), value.z), value.w);
}

// Rectangles that do not meet give an inverted result: 0 to 10 and 20 to 30 give x0 = 20 and x1 =
// 10. Callers therefore test for a size of zero or less.
DamageRect intersection(const DamageRect& a, const DamageRect& b) {
    return {
        .x0 = std::max(a.x0, b.x0), .y0 = std::max(a.y0, b.y0), .x1 = std::min(a.x1, b.x1), .y1 = std::min(a.y1, b.y1)};
}

}  // namespace

// A hash table with linear probing, rebuilt for each frame. The size is a power of two, so the
// mask can replace a modulo, and at least twice the number of triangles, so a free slot always
// ends the probing: 100 triangles give 256 slots and the mask 255. Zero means a free slot, so no
// key may be zero. Equal keys share one slot.
void FrameDamage::KeySet::fill(const std::vector<Triangle>& triangles) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, triangles.size() * 2));
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (const Triangle& triangle : triangles) {
        std::size_t slot = triangle.key & mask_;
        while (slots_[slot] != 0 && slots_[slot] != triangle.key) slot = (slot + 1) & mask_;
        slots_[slot] = triangle.key;
    }
}

bool FrameDamage::KeySet::contains(std::uint64_t key) const {
    // Before the first fill there are no slots to probe.
    if (slots_.empty()) return false;
    for (std::size_t slot = key & mask_;; slot = (slot + 1) & mask_) {
        if (slots_[slot] == key) return true;
        if (slots_[slot] == 0) return false;
    }
}

// Fills current_ with the key and box of each triangle that can show, and sums up the rest of the
// frame in shape. Positions are in ImGui's display units; less the origin and times the scale they
// become framebuffer pixels.
void FrameDamage::collect(const ImDrawData& draw, int width, int height) {
    const ImVec2 origin = draw.DisplayPos;
    const ImVec2 scale = draw.FramebufferScale;
    const DamageRect frame{.x0 = 0, .y0 = 0, .x1 = width, .y1 = height};
    std::uint64_t shape = mix(mix(mix(mix(0, std::uint64_t(width)), std::uint64_t(height)), origin), scale);
    shape = mix(mix(shape, draw.DisplaySize), std::uint64_t(draw.CmdListsCount));
    current_.clear();
    for (int i = 0; i < draw.CmdListsCount; ++i) {
        const ImDrawList& list = *draw.CmdLists[i];
        // A window's lists come in its stacking order: a change of order changes overlaps.
        shape = mix(shape, std::uint64_t(reinterpret_cast<std::uintptr_t>(list._OwnerName)));
        for (const ImDrawCmd& command : list.CmdBuffer) {
            // Custom callbacks draw what no triangle here describes: they change the shape.
            if (command.UserCallback != nullptr) shape = mix(shape, std::uint64_t(current_.size() + 1));
            if (command.UserCallback != nullptr || command.ElemCount == 0) continue;
            // Rounded outwards, so a partly covered pixel at the clip's edge still counts.
            const DamageRect clip =
                intersection(frame, {.x0 = static_cast<int>(std::floor((command.ClipRect.x - origin.x) * scale.x)),
                                     .y0 = static_cast<int>(std::floor((command.ClipRect.y - origin.y) * scale.y)),
                                     .x1 = static_cast<int>(std::ceil((command.ClipRect.z - origin.x) * scale.x)),
                                     .y1 = static_cast<int>(std::ceil((command.ClipRect.w - origin.y) * scale.y))});
            if (clip.width() <= 0 || clip.height() <= 0) continue;
            // The clip and the texture are part of every key: the same triangle under another clip
            // or with another texture counts as changed.
            const std::uint64_t base =
                mix(mix(1, command.ClipRect), std::uint64_t(reinterpret_cast<std::uintptr_t>(command.TextureId)));
            const ImDrawIdx* index = list.IdxBuffer.Data + command.IdxOffset;
            const ImDrawVert* vertices = list.VtxBuffer.Data + command.VtxOffset;
            for (unsigned int n = 0; n + 2 < command.ElemCount; n += 3) {
                std::uint64_t key = base;
                float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
                for (int corner = 0; corner < 3; ++corner) {
                    const ImDrawVert& vertex = vertices[index[n + corner]];
                    key = mix(mix(mix(key, vertex.pos), vertex.uv), std::uint64_t{vertex.col});
                    min_x = std::min(min_x, vertex.pos.x), max_x = std::max(max_x, vertex.pos.x);
                    min_y = std::min(min_y, vertex.pos.y), max_y = std::max(max_y, vertex.pos.y);
                }
                // A pixel the triangle only grazes is still written: one more on each side.
                const DamageRect box =
                    intersection(clip, {.x0 = static_cast<int>(std::floor((min_x - origin.x) * scale.x)) - 1,
                                        .y0 = static_cast<int>(std::floor((min_y - origin.y) * scale.y)) - 1,
                                        .x1 = static_cast<int>(std::ceil((max_x - origin.x) * scale.x)) + 1,
                                        .y1 = static_cast<int>(std::ceil((max_y - origin.y) * scale.y)) + 1});
                // What lies wholly outside its clip is left out, so changes out of sight cause no
                // damage.
                if (box.width() <= 0 || box.height() <= 0) continue;
                // Zero is KeySet's mark for a free slot, so a key that happens to be zero becomes
                // 1.
                current_.push_back({.key = key == 0 ? 1 : key, .box = box});
            }
        }
    }
    // A new size must take the whole frame: the boxes in last_ were made for the old one and could
    // lie outside the new tile grid. The flag is only raised here; changed() lowers it.
    if (shape != shape_ || width != width_ || height != height_) whole_ = true;
    shape_ = shape;
    width_ = width;
    height_ = height;
}

// The box must be non-empty and inside the frame, as collect() makes them, or the index leaves
// tiles_. Its right and lower edges are exclusive, hence the -1: if a tile were 32 pixels, a box
// from 30 to 64 would mark columns 0 and 1, while 64 / 32 would wrongly add column 2.
void FrameDamage::mark(const DamageRect& box) {
    for (int row = box.y0 / tile; row <= (box.y1 - 1) / tile; ++row)
        for (int column = box.x0 / tile; column <= (box.x1 - 1) / tile; ++column)
            tiles_[static_cast<std::size_t>(row * columns_ + column)] = 1;
}

std::vector<DamageRect> FrameDamage::merged_tiles() const {
    // Runs of marked tiles in each row; a run with the same columns as one in the row
    // above extends it downwards.
    std::vector<DamageRect> rects;
    std::vector<std::size_t> open;  // rects that reach the row above
    for (int row = 0; row < rows_; ++row) {
        std::vector<std::size_t> reaching;
        for (int column = 0; column < columns_;) {
            if (!tiles_[static_cast<std::size_t>(row * columns_ + column)]) {
                ++column;
                continue;
            }
            const int start = column;
            while (column < columns_ && tiles_[static_cast<std::size_t>(row * columns_ + column)]) ++column;
            // Both edges must match. Columns 2 to 4 marked in rows 0 and 1 become one rectangle, x
            // 2 to 5 and y 0 to 2; if row 2 has columns 2 to 5, a new one starts there. open holds
            // indices because rects may reallocate as it grows.
            const auto above = std::ranges::find_if(
                open, [&](std::size_t i) { return rects[i].x0 == start && rects[i].x1 == column; });
            if (above != open.end()) {
                ++rects[*above].y1;
                reaching.push_back(*above);
            } else {
                rects.push_back({.x0 = start, .y0 = row, .x1 = column, .y1 = row + 1});
                reaching.push_back(rects.size() - 1);
            }
        }
        // Only rectangles that reach this row can be extended by the next, so an unmarked row in
        // between ends them.
        open.swap(reaching);
    }
    // Above the limit, one rectangle around all of them stands in, at the price of unchanged tiles
    // inside it.
    if (rects.size() > max_rects) {
        DamageRect around = rects.front();
        for (const DamageRect& rect : rects)
            around = {.x0 = std::min(around.x0, rect.x0),
                      .y0 = std::min(around.y0, rect.y0),
                      .x1 = std::max(around.x1, rect.x1),
                      .y1 = std::max(around.y1, rect.y1)};
        rects = {around};
    }
    // Up to here the rectangles count tiles. The last column and row may stick out of the frame:
    // with 32-pixel tiles a width of 100 takes 4 columns, 128 pixels, which is cut back to 100.
    const DamageRect frame{.x0 = 0, .y0 = 0, .x1 = width_, .y1 = height_};
    for (DamageRect& rect : rects)
        rect = intersection(frame,
                            {.x0 = rect.x0 * tile, .y0 = rect.y0 * tile, .x1 = rect.x1 * tile, .y1 = rect.y1 * tile});
    return rects;
}

std::vector<DamageRect> FrameDamage::changed(const ImDrawData& draw, int framebuffer_width, int framebuffer_height) {
    collect(draw, framebuffer_width, framebuffer_height);
    current_keys_.fill(current_);
    std::vector<DamageRect> rects;
    if (whole_) {
        // An empty framebuffer yields no rectangles. The flag may still be lowered, since the next
        // change of size raises it again.
        if (framebuffer_width > 0 && framebuffer_height > 0)
            rects.push_back({.x0 = 0, .y0 = 0, .x1 = framebuffer_width, .y1 = framebuffer_height});
        whole_ = false;
    } else {
        columns_ = (width_ + tile - 1) / tile;
        rows_ = (height_ + tile - 1) / tile;
        tiles_.assign(static_cast<std::size_t>(columns_ * rows_), 0);
        bool any = false;
        // New triangles mark where something appears, and those gone from last_ mark where it was.
        // A moved triangle has a new key, so it marks both its old and its new place.
        for (const Triangle& triangle : current_)
            if (!last_keys_.contains(triangle.key)) mark(triangle.box), any = true;
        for (const Triangle& triangle : last_)
            if (!current_keys_.contains(triangle.key)) mark(triangle.box), any = true;
        if (any) rects = merged_tiles();
    }
    // Also done after a whole frame, so the next call has something to compare with. The triangles
    // and their key set must change places together, and the swap keeps their memory for reuse.
    last_.swap(current_);
    std::swap(last_keys_, current_keys_);
    return rects;
}

DrawCut::DrawCut(ImDrawData& draw, const DamageRect& area) : draw_(draw) {
    const ImVec2 origin = draw.DisplayPos;
    const ImVec2 scale = draw.FramebufferScale;
    // The way back from pixels to display units, in which clips and vertices are given: at scale 2
    // and origin 0, pixel 64 becomes 32.
    const ImVec4 cut(static_cast<float>(area.x0) / scale.x + origin.x, static_cast<float>(area.y0) / scale.y + origin.y,
                     static_cast<float>(area.x1) / scale.x + origin.x,
                     static_cast<float>(area.y1) / scale.y + origin.y);
    for (int i = 0; i < draw.CmdListsCount; ++i) {
        ImDrawList& list = *draw.CmdLists[i];
        ImVector<ImDrawIdx> kept;
        kept.reserve(list.IdxBuffer.Size);
        for (ImDrawCmd& command : list.CmdBuffer) {
            // Saved before anything is changed, and for callback commands too, because the
            // destructor matches entries to commands by counting alone.
            commands_.push_back({.clip = command.ClipRect, .offset = command.IdxOffset, .count = command.ElemCount});
            const unsigned int start = static_cast<unsigned int>(kept.Size);
            if (command.UserCallback == nullptr) {
                const ImDrawIdx* index = list.IdxBuffer.Data + command.IdxOffset;
                const ImDrawVert* vertices = list.VtxBuffer.Data + command.VtxOffset;
                for (unsigned int n = 0; n + 2 < command.ElemCount; n += 3) {
                    // Drops a triangle only if its bounding box misses the area. For an area
                    // starting at x = 32, one that ends at 30 goes (31 < 32) and one that ends at
                    // 31.5 stays.
                    const ImVec2 a = vertices[index[n]].pos;
                    const ImVec2 b = vertices[index[n + 1]].pos;
                    const ImVec2 c = vertices[index[n + 2]].pos;
                    // A pixel's worth of margin, as FrameDamage marks them.
                    if (std::max({a.x, b.x, c.x}) + 1 < cut.x || std::min({a.x, b.x, c.x}) - 1 > cut.z ||
                        std::max({a.y, b.y, c.y}) + 1 < cut.y || std::min({a.y, b.y, c.y}) - 1 > cut.w)
                        continue;
                    kept.push_back(index[n]);
                    kept.push_back(index[n + 1]);
                    kept.push_back(index[n + 2]);
                }
            }
            // Offsets now count in the shortened index buffer: with 300 indices kept so far and 6
            // from this command, the offset is 300 and the count 6. The vertices stay as they are,
            // so the index values and VtxOffset remain valid.
            command.IdxOffset = start;
            command.ElemCount = static_cast<unsigned int>(kept.Size) - start;
            command.ClipRect = ImVec4(std::max(command.ClipRect.x, cut.x), std::max(command.ClipRect.y, cut.y),
                                      std::min(command.ClipRect.z, cut.z), std::min(command.ClipRect.w, cut.w));
        }
        // The original buffer is moved aside by swapping, one entry per list, so it sits at the
        // list's own number for the destructor.
        indices_.emplace_back();
        indices_.back().swap(list.IdxBuffer);
        list.IdxBuffer.swap(kept);
    }
}

// Walks lists and commands in the constructor's order, so the draw data must still exist with the
// same lists and commands. End one cut before making the next for another area, or the next would
// start from indices already reduced.
DrawCut::~DrawCut() {
    std::size_t next = 0;
    for (int i = 0; i < draw_.CmdListsCount; ++i) {
        ImDrawList& list = *draw_.CmdLists[i];
        list.IdxBuffer.swap(indices_[static_cast<std::size_t>(i)]);
        for (ImDrawCmd& command : list.CmdBuffer) {
            const Saved& saved = commands_[next++];
            command.ClipRect = saved.clip;
            command.IdxOffset = saved.offset;
            command.ElemCount = saved.count;
        }
    }
}

}  // namespace zarn::ui
