// The vector operators of the toolkit's internal header.
#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui/screens/widgets.hpp"

#include <algorithm>
#include <array>

#include <imgui_internal.h>

#include "ui/screens/fonts.hpp"
#include "ui/screens/palette.hpp"
#include "ui/screens/theme.hpp"

namespace zarn::ui {

namespace {

// The position in this table is the index that route_button casts to ConnectMode, so the order has
// to follow the enumeration's values.
constexpr std::array<const char*, 4> mode_names{"Fastest", "Stable", "Secure", "Manual"};

// Passing an explicit end lets the toolkit draw views that are not null-terminated, such as a
// label cut before "##".
const char* end_of(std::string_view text) { return text.data() + text.size(); }

}  // namespace

// Measures without wrapping. Callers have to pass the same size and weight they draw with, or the
// centring and padding drift.
ImVec2 widgets::text_size(std::string_view text, float size, bool bold) {
    ImFont* font = fonts::sans(size, bold);
    return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), end_of(text));
}

void widgets::draw_text(ImDrawList* draw, ImVec2 at, Anchor anchor, std::string_view text, float size, ImU32 colour,
                        bool bold) {
    const ImVec2 extent = text_size(text, size, bold);
    // The point is the vertical middle for every anchor; the anchor only decides the horizontal
    // side. Left-anchored text keeps x as given.
    ImVec2 top_left(at.x, at.y - extent.y / 2);
    if (anchor == Anchor::centre) top_left.x -= extent.x / 2;
    if (anchor == Anchor::right_centre) top_left.x -= extent.x;
    // Rounded down to whole pixels to keep the glyphs sharp: right-anchored at 390 with a width of
    // 41.5, the text starts at 348, not 348.5.
    draw->AddText(fonts::sans(size, bold), size, ImFloor(top_left), colour, text.data(), end_of(text));
}

void widgets::label(std::string_view text, ImU32 colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // A wrap position of 0 means the right edge of the window's content area.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), end_of(text));
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void widgets::strong_label(std::string_view text) { label(text, palette::bright_text); }

bool widgets::standard_button(std::string_view text, ImVec2 size) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // A collapsed or fully clipped window takes no items, so neither layout nor input is needed.
    if (window->SkipItems) return false;
    // "Label##id" shows the label and identifies by the whole text, as the toolkit does.
    const std::string id(text);
    // Without "##" the search returns npos and the whole text is shown. "Sync##top" shows "Sync".
    const std::string_view shown = text.substr(0, text.find("##"));
    const ImVec2 padding(14, 10);
    const ImVec2 extent = text_size(shown, theme::button_size);
    // The requested size is a minimum: a long label still widens the button.
    const ImVec2 item(std::max(size.x, extent.x + 2 * padding.x), std::max(size.y, extent.y + 2 * padding.y));
    const ImRect box(window->DC.CursorPos, window->DC.CursorPos + item);
    // Space is reserved before ItemAdd, which returns false for a clipped item. The layout
    // therefore stays the same when the button is scrolled out of sight.
    ImGui::ItemSize(box);
    const ImGuiID widget = window->GetID(id.c_str());
    if (!ImGui::ItemAdd(box, widget)) return false;
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(box, widget, &hovered, &held);

    ImDrawList* draw = window->DrawList;
    // Only this copy grows. The hit area and the layout keep the original box, so neighbours do
    // not shift on hover.
    ImRect shape = box;
    ImU32 fill = palette::rgb(60, 60, 60);
    float rounding = 2;
    if (held) {
        fill = palette::rgb(55, 55, 55);
        shape.Expand(1);
        rounding = 3;
    } else if (hovered) {
        fill = palette::rgb(70, 70, 70);
        shape.Expand(1);
        rounding = 3;
    }
    // GetColorU32 fades the colours inside BeginDisabled() and leaves them as they are elsewhere.
    draw->AddRectFilled(shape.Min, shape.Max, ImGui::GetColorU32(fill), rounding);
    // The borders need no fading, since a disabled button is neither held nor hovered.
    if (held) draw->AddRect(shape.Min, shape.Max, palette::rgb(255, 255, 255), rounding, 0, 1);
    else if (hovered) draw->AddRect(shape.Min, shape.Max, palette::rgb(150, 150, 150), rounding, 0, 1);
    draw_text(draw, box.GetCenter(), Anchor::centre, shown, theme::button_size,
              ImGui::GetColorU32(palette::bright_text));
    return pressed;
}

bool widgets::route_button(ConnectMode& mode, int index) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    // An index outside 0 to 3 throws std::out_of_range; a negative one turns into a huge unsigned
    // value and throws too.
    const char* name = mode_names.at(static_cast<std::size_t>(index));
    const ImVec2 extent = text_size(name, 12, true);
    const ImVec2 item(std::max(74.0f, extent.x + 28), std::max(31.0f, extent.y + 20));
    const ImRect box(window->DC.CursorPos, window->DC.CursorPos + item);
    ImGui::ItemSize(box);
    // The name is the identity, so a second set of these buttons in the same window needs its own
    // ID scope.
    const ImGuiID widget = window->GetID(name);
    if (!ImGui::ItemAdd(box, widget)) return false;
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(box, widget, &hovered, &held);
    // Set before `current` is worked out, so the clicked button is highlighted in this same frame.
    // A click on the mode already in force also returns true.
    if (pressed) mode = static_cast<ConnectMode>(index);
    const bool current = mode == static_cast<ConnectMode>(index);
    if (current) window->DrawList->AddRectFilled(box.Min, box.Max, palette::green, 9);
    draw_text(window->DrawList, box.GetCenter(), Anchor::centre, name, 12, palette::bright_text, true);
    return pressed;
}

bool widgets::toggle_switch(bool& value) {
    const ImVec2 size(47, 28);
    // Read before the button is submitted, because that moves the cursor.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The identity is fixed, so several switches in one window need a different PushID around
    // each.
    const bool clicked = ImGui::InvisibleButton("##switch", size);
    if (clicked) value = !value;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + size.x, at.y + size.y);
    draw->AddRectFilled(at, end, value ? palette::green : palette::rgb(86, 86, 92), 14);
    const float centre_y = (at.y + end.y) / 2;
    // The knob's centre stays 14 from the nearer end, which with radius 10 leaves a gap of 4. It
    // moves from 14 when off to 33 when on.
    const float knob_x = value ? end.x - 14 : at.x + 14;
    draw->AddCircleFilled(ImVec2(knob_x, centre_y), 10, palette::bright_text, 24);
    return clicked;
}

void widgets::protection_pill(std::string_view text, ImU32 colour) {
    const ImVec2 margin(9, 7);
    const ImVec2 extent = text_size(text, 11, true);
    // The minimum keeps pills with short texts equally wide: 101 plus margins of 9 makes 119,
    // while a text 120 wide makes 138.
    const float inner_width = std::max(101.0f, extent.x);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size(inner_width + 2 * margin.x, extent.y + 2 * margin.y);
    // Reserves the space as an item without interaction; the drawing afterwards uses the position
    // saved before it.
    ImGui::Dummy(size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), palette::with_alpha(colour, 44), 7);
    draw_text(draw, ImVec2(at.x + size.x / 2, at.y + size.y / 2), Anchor::centre, text, 11, colour, true);
}

void widgets::count_badge(std::string_view text) {
    const ImVec2 margin(10, 7);
    const ImVec2 extent = text_size(text, theme::body_size);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Has no minimum width, unlike the pill: a text 8 wide gives a badge 28 wide.
    const ImVec2 size(extent.x + 2 * margin.x, extent.y + 2 * margin.y);
    ImGui::Dummy(size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), palette::rgb(50, 50, 57), 13);
    draw_text(draw, ImVec2(at.x + margin.x, at.y + size.y / 2), Anchor::left_centre, text, theme::body_size,
              palette::bright_text);
}

}  // namespace zarn::ui
