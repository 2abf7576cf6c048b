#pragma once
// Most frames of an idle window draw exactly what the last one drew. Rendering them in
// software and copying them to the screen is most of what the GUI costs while nothing
// happens, so a frame whose draw lists match the last presented one is not presented.

#include <string>

#include <imgui.h>

namespace zarn::ui {

class RepaintFilter {
public:
    // Whether `draw` differs from the last frame this filter let through; remembers it.
    bool changed(const ImDrawData& draw, int framebuffer_width, int framebuffer_height);
    // The window's contents were lost (exposed, resized): the next frame is presented.
    void invalidate() { last_.clear(); }

private:
    std::string last_;
    std::string current_;
};

}  // namespace zarn::ui
