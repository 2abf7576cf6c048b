/*
 * Positions content by moving the toolkit's cursor in screen coordinates, then submits items so
 * that the layout advances past it. Columns supply the left edge and width that the other helpers
 * centre within. A Card splits the window's draw list and opens a group when built, and its end
 * closes both, so cards have to be ended in the window they began in and before content is placed
 * below them.
 */
#include "ui/screens/screen_layout.hpp"

#include <algorithm>
#include <cmath>

#include "ui/screens/fonts.hpp"

namespace zarn::ui::layout {

namespace {

// For example, 10.02 becomes 321 / 32 = 10.03125.
float to_32nds(float points) { return std::round(points * 32) / 32; }

}  // namespace

// With 800 available and a maximum of 520, the column is 520 wide and starts 140 to the right of
// the cursor.
Column centred_column(float max_width) {
    const float available = ImGui::GetContentRegionAvail().x;
    const float width = std::min(max_width, available);
    const float left = ImGui::GetCursorScreenPos().x + to_32nds(std::max(0.0f, (available - width) / 2));
    return Column{left, width};
}

// A negative value pulls the next item up, which callers use to tighten the usual spacing.
void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

std::pair<ImVec2, ImVec2> column_area(const Column& column, float height) {
    ImGui::SetCursorScreenPos(ImVec2(column.left, ImGui::GetCursorScreenPos().y));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(column.width, height));
    return {min, ImVec2(min.x + column.width, min.y + height)};
}

void centre_row(const Column& column, float width) {
    // A row wider than the column gets offset 0 and starts at the left edge instead of hanging out
    // on both sides.
    const float offset = to_32nds(std::max(0.0f, (column.width - width) / 2));
    ImGui::SetCursorScreenPos(ImVec2(column.left + offset, ImGui::GetCursorScreenPos().y));
}

std::pair<ImVec2, ImVec2> centred_label(const Column& column, std::string_view text, float size, ImU32 colour,
                                        bool bold) {
    ImFont* font = fonts::sans(size, bold);
    // Inverted start values let the first line set both corners. Empty text draws nothing and
    // returns them inverted.
    ImVec2 min(FLT_MAX, FLT_MAX);
    ImVec2 max(-FLT_MAX, -FLT_MAX);
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // One line at a time, each centred, wrapped at the column's width.
    while (begin < end) {
        // Scale 1 measures at the font's own size while drawing uses `size`, so the breaks fit
        // only if the font was loaded at that size.
        const char* line_end = font->CalcWordWrapPositionA(1.0f, begin, end, column.width);
        if (line_end == begin) ++line_end;  // a word wider than the column still moves on
        // The wrap search runs on past newlines, so the line is cut at the first one here.
        const char* newline = std::find(begin, line_end, '\n');
        if (newline != line_end) line_end = newline;
        const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, begin, line_end);
        centre_row(column, extent.x);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddText(font, size, at, colour, begin, line_end);
        ImGui::Dummy(ImVec2(extent.x, extent.y));
        min = ImVec2(std::min(min.x, at.x), std::min(min.y, at.y));
        max = ImVec2(std::max(max.x, at.x + extent.x), std::max(max.y, at.y + extent.y));
        // The skip that follows drops the newline that ended the line, without which the loop
        // would stall on it. It also drops repeated ones: "a\n\nb" gives two lines with no blank
        // between.
        begin = line_end;
        while (begin < end && (*begin == ' ' || *begin == '\n')) ++begin;
        // Takes back the item spacing so the lines touch; the last line keeps it for whatever
        // follows.
        if (begin < end) ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
    }
    return {min, max};
}

Card::Card(const Column& column, Style style, std::optional<float> content_width) : style_(style) {
    // Contents 200 wide with side margins of 12 give a card of 224, which in a column of 400
    // starts 88 from its left edge.
    width_ = content_width ? *content_width + 2 * style.margin.x : column.width;
    float left = column.left;
    if (content_width && width_ < column.width) left += to_32nds((column.width - width_) / 2);
    start_ = ImVec2(left, ImGui::GetCursorScreenPos().y);
    inner_left_ = left + style.margin.x;
    inner_right_ = left + width_ - style.margin.x;
    // The contents go on the upper layer; the frame is drawn below them once their
    // height is known.
    splitter_.Split(ImGui::GetWindowDrawList(), 2);
    splitter_.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
    ImGui::SetCursorScreenPos(ImVec2(inner_left_, start_.y + style.margin.y));
    ImGui::BeginGroup();
}

Card::Frame Card::end(const char* click_id) {
    ended_ = true;
    ImGui::EndGroup();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // After EndGroup the last item is the group itself, so its lower edge is the bottom of the
    // contents.
    const float bottom = ImGui::GetItemRectMax().y + style_.bottom_margin;
    Frame frame{start_, ImVec2(start_.x + width_, bottom)};
    // Channel 0 is merged beneath channel 1, which puts this late-drawn fill behind the contents.
    splitter_.SetCurrentChannel(draw, 0);
    draw->AddRectFilled(frame.min, frame.max, style_.fill, style_.rounding);
    splitter_.Merge(draw);
    // The frame as one item of the column, clickable when asked.
    ImGui::SetCursorScreenPos(frame.min);
    const ImVec2 size(frame.max.x - frame.min.x, frame.max.y - frame.min.y);
    if (click_id) {
        frame.clicked = ImGui::InvisibleButton(click_id, size);
    } else {
        ImGui::Dummy(size);
    }
    return frame;
}

Card::~Card() {
    // Closes the group and the split on an early return too. The flag stops a card already ended
    // from ending twice.
    if (!ended_) end();
}

}  // namespace zarn::ui::layout
