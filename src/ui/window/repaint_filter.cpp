/*
 * Flattens what a frame would render into a byte string and compares it with that of the last
 * frame let through. After invalidate the stored string is empty, while a new one holds at least
 * the sizes, so the next frame counts as changed.
 */
#include "ui/window/repaint_filter.hpp"

namespace zarn::ui {

namespace {

// Copies the object's memory as it lies, padding included, so it fits only trivially copyable
// types.
template <typename T>
void append(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Chosen over the general template for an ImVector, whose own bytes hold a pointer rather than the
// items. The count goes first, marking where each run of items ends.
template <typename T>
void append(std::string& out, const ImVector<T>& items) {
    append(out, items.Size);
    out.append(reinterpret_cast<const char*>(items.Data), static_cast<std::size_t>(items.Size) * sizeof(T));
}

}  // namespace

bool RepaintFilter::changed(const ImDrawData& draw, int framebuffer_width, int framebuffer_height) {
    // Everything rendering reads: sizes, and every list's vertices, indices and commands.
    current_.clear();
    append(current_, framebuffer_width);
    append(current_, framebuffer_height);
    append(current_, draw.DisplayPos);
    append(current_, draw.DisplaySize);
    append(current_, draw.FramebufferScale);
    for (int i = 0; i < draw.CmdListsCount; ++i) {
        const ImDrawList& list = *draw.CmdLists[i];
        append(current_, list.VtxBuffer);
        append(current_, list.IdxBuffer);
        append(current_, list.CmdBuffer.Size);
        for (const ImDrawCmd& command : list.CmdBuffer) {
            append(current_, command.ClipRect);
            append(current_, command.TextureId);
            append(current_, command.VtxOffset);
            append(current_, command.IdxOffset);
            append(current_, command.ElemCount);
            append(current_, command.UserCallback != nullptr);
        }
    }
    if (current_ == last_) return false;
    // The older string becomes the scratch buffer that the next call clears and refills.
    last_.swap(current_);
    return true;
}

}  // namespace zarn::ui
