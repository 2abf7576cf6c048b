#pragma once
// Layout pieces the main screen is built from: the centred column it lives in, vertical
// space, centred rows, labels of a given size, and cards (a filled, rounded frame drawn
// behind its contents).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <imgui.h>

namespace zarn::ui::layout {

// The screen's column: its left edge and width in screen coordinates.
struct Column {
    float left = 0;
    float width = 0;
    float right() const { return left + width; }
};

// The column of the current scroll area: at most `max_width` wide, centred, its left
// edge rounded to a multiple of 1/32 point.
Column centred_column(float max_width);

// Vertical space added to the usual item spacing.
void space(float points);

// An area of the column's full width and `height` at the cursor, taken as one item that
// reacts to nothing; its corners.
std::pair<ImVec2, ImVec2> column_area(const Column& column, float height);

// Moves the cursor so that a row of width `width` is centred in `column`.
void centre_row(const Column& column, float width);

// A label in the proportional face at `size`, wrapping at `wrap_right` (screen x) when
// given, centred in `column` line by line. Returns the corners of what it drew.
std::pair<ImVec2, ImVec2> centred_label(const Column& column, std::string_view text, float size, ImU32 colour,
                                        bool bold = false);

// A filled rounded frame drawn behind what is drawn between its construction and `end`,
// with inner margins. It spans the column, or, given the width of its contents, just
// that much, centred in the column (starting at the column's left edge when wider).
class Card {
public:
    struct Style {
        ImU32 fill;
        float rounding;
        ImVec2 margin;  // left and right, top
        float bottom_margin;
    };
    struct Frame {
        ImVec2 min;
        ImVec2 max;
        bool clicked = false;
    };

    Card(const Column& column, Style style, std::optional<float> content_width = std::nullopt);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // The inside, between the margins.
    float inner_left() const { return inner_left_; }
    float inner_right() const { return inner_right_; }
    float inner_width() const { return inner_right_ - inner_left_; }

    // Ends the card and returns its frame. With `click_id` the whole frame reacts to
    // clicks under that identity.
    Frame end(const char* click_id = nullptr);

private:
    Style style_;
    bool ended_ = false;
    ImVec2 start_;
    float width_;
    float inner_left_;
    float inner_right_;
    ImDrawListSplitter splitter_;
};

}  // namespace zarn::ui::layout
