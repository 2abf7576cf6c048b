/*
 * Gathers one JSON object per frame in memory and appends it as a line to the file named by the
 * environment variable. begin_frame empties the items and facts, the calls after it fill them, and
 * end_frame writes them out. While no file is open, each of these calls returns at once.
 */
#include "ui/screens/frame_trace.hpp"

#include <cstdlib>

namespace zarn::ui {

FrameTrace& FrameTrace::instance() {
    static FrameTrace trace;
    return trace;
}

FrameTrace::FrameTrace() : opened_(std::chrono::steady_clock::now()) {
    if (const char* path = std::getenv("ZARN_UI_TRACE"); path && *path) file_ = std::fopen(path, "ae");
}

void FrameTrace::begin_frame() {
    if (!file_) return;
    frame_start_ = std::chrono::steady_clock::now();
    items_ = nlohmann::json::object();
    facts_ = nlohmann::json::object();
}

void FrameTrace::last_item(std::string_view name) {
    if (!file_) return;
    item(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void FrameTrace::item(std::string_view name, ImVec2 min, ImVec2 max) {
    if (!file_) return;
    // Stored as left, top, width, height: corners (10, 20) and (40, 60) become [10, 20, 30, 40]. A
    // name used twice in a frame keeps the later rectangle.
    items_[std::string(name)] = {min.x, min.y, max.x - min.x, max.y - min.y};
}

void FrameTrace::fact(std::string_view name, nlohmann::json value) {
    if (!file_) return;
    facts_[std::string(name)] = std::move(value);
}

void FrameTrace::end_frame() {
    if (!file_) return;
    using std::chrono::duration;
    const auto now = std::chrono::steady_clock::now();
    nlohmann::json line = {
        {"frame", frame_++},
        {"start_ms", duration<double, std::milli>(frame_start_ - opened_).count()},
        {"ms", duration<double, std::milli>(now - frame_start_).count()},
        {"facts", facts_},
        {"items", items_},
    };
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}

}  // namespace zarn::ui
