#pragma once
// A test mode: with ZARN_UI_TRACE naming a file, every frame appends one JSON line
// saying when it started, how long it took, what the screen showed and where the named
// items were drawn, so tests find an item on screen without knowing the layout, and can
// prove that no frame waited on I/O. Off (and free) otherwise.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <imgui.h>
#include <nlohmann/json.hpp>

namespace zarn::ui {

class FrameTrace {
public:
    // The trace of this process, opened from ZARN_UI_TRACE on first use.
    static FrameTrace& instance();

    bool enabled() const { return file_ != nullptr; }

    void begin_frame();
    // The rectangle of the item just drawn, under `name`.
    void last_item(std::string_view name);
    void item(std::string_view name, ImVec2 min, ImVec2 max);
    // Facts about what the frame showed (view state, button label, error line...).
    void fact(std::string_view name, nlohmann::json value);
    // Writes the frame's line: its start (ms since the trace opened) and its duration.
    void end_frame();

private:
    FrameTrace();
    std::FILE* file_ = nullptr;
    std::chrono::steady_clock::time_point opened_;
    std::chrono::steady_clock::time_point frame_start_;
    std::uint64_t frame_ = 0;
    nlohmann::json items_ = nlohmann::json::object();
    nlohmann::json facts_ = nlohmann::json::object();
};

}  // namespace zarn::ui
