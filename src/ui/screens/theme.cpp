/*
 * Fills the toolkit's style with one fixed set of sizes and colours, and maps a protection score
 * to a colour. The style is rebuilt from scratch on each call, so a change made to it elsewhere
 * lasts only until the next one. Palette colours are packed integers and pass through a small
 * converter, because the style stores floats.
 */
#include "ui/screens/theme.hpp"

#include "ui/screens/palette.hpp"

namespace zarn::ui {

// The limits are inclusive and tested from the top down: 80 is green, 79 and 45 are amber, 44 is
// red.
ImU32 palette::score_colour(std::uint8_t score) {
    if (score >= 80) return green;
    if (score >= 45) return amber;
    return red;
}

namespace {

ImVec4 colour(ImU32 packed) { return ImGui::ColorConvertU32ToFloat4(packed); }

}  // namespace

void theme::configure(ImGuiStyle& style) {
    using namespace palette;
    // Reset first, then the dark colours, then the overrides below. Another order would wipe the
    // overrides, and any entry not set here keeps its default.
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);

    // Sizes: 10 × 10 between items; windows with corner radius 6 and a 1-point border;
    // standard buttons draw their own padding and corners (widgets.cpp).
    style.ItemSpacing = ImVec2(10, 10);
    style.ItemInnerSpacing = ImVec2(6, 4);
    style.FramePadding = ImVec2(8, 6);
    style.WindowPadding = ImVec2(10, 10);
    style.WindowRounding = 6;
    style.WindowBorderSize = 1;
    style.ChildRounding = 6;
    style.PopupRounding = 6;
    // Matches the resting corner radius that standard_button sets for itself.
    style.FrameRounding = 2;
    style.GrabRounding = 2;
    style.ScrollbarRounding = 6;
    style.ScrollbarSize = 10;
    style.WindowTitleAlign = ImVec2(0.5f, 0.5f);

    // These four fills are shared by many entries below, so changing one alters windows, popups,
    // scrollbars, sliders, headers and grips together.
    const ImU32 window_background = premultiplied(15, 26, 43, 232);
    const ImU32 idle_fill = premultiplied(24, 39, 61, 220);
    const ImU32 hovered_fill = premultiplied(34, 56, 82, 232);
    const ImU32 pressed_fill = with_alpha(hyperlink, 50);

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = colour(plain_label);
    c[ImGuiCol_TextDisabled] = colour(rgb(100, 100, 100));
    c[ImGuiCol_WindowBg] = colour(window_background);
    // Child areas have no fill of their own and let the window's background show through.
    c[ImGuiCol_ChildBg] = colour(rgb(0, 0, 0, 0));
    c[ImGuiCol_PopupBg] = colour(window_background);
    c[ImGuiCol_Border] = colour(rgb(60, 60, 60));
    c[ImGuiCol_BorderShadow] = colour(rgb(0, 0, 0, 0));
    // Text fields sit on the extreme background.
    c[ImGuiCol_FrameBg] = colour(rgb(3, 7, 16));
    c[ImGuiCol_FrameBgHovered] = colour(hovered_fill);
    c[ImGuiCol_FrameBgActive] = colour(pressed_fill);
    // The three title states share the window's fill, so a title bar looks the same whether or not
    // its window has focus.
    c[ImGuiCol_TitleBg] = colour(window_background);
    c[ImGuiCol_TitleBgActive] = colour(window_background);
    c[ImGuiCol_TitleBgCollapsed] = colour(window_background);
    c[ImGuiCol_MenuBarBg] = colour(window_background);
    c[ImGuiCol_ScrollbarBg] = colour(rgb(0, 0, 0, 0));
    c[ImGuiCol_ScrollbarGrab] = colour(idle_fill);
    c[ImGuiCol_ScrollbarGrabHovered] = colour(hovered_fill);
    c[ImGuiCol_ScrollbarGrabActive] = colour(pressed_fill);
    c[ImGuiCol_CheckMark] = colour(bright_text);
    c[ImGuiCol_SliderGrab] = colour(idle_fill);
    c[ImGuiCol_SliderGrabActive] = colour(pressed_fill);
    // Standard buttons keep the dark defaults: grey, lighter when hovered, darker pressed.
    c[ImGuiCol_Button] = colour(rgb(60, 60, 60));
    // standard_button has these greys, 60, 70 and 55, written into its own code and does not read
    // them from here. A change has to be made in both places to keep toolkit buttons alike.
    c[ImGuiCol_ButtonHovered] = colour(rgb(70, 70, 70));
    c[ImGuiCol_ButtonActive] = colour(rgb(55, 55, 55));
    c[ImGuiCol_Header] = colour(idle_fill);
    c[ImGuiCol_HeaderHovered] = colour(hovered_fill);
    c[ImGuiCol_HeaderActive] = colour(pressed_fill);
    // One grey for all three states: a separator shows no reaction to hovering or dragging.
    c[ImGuiCol_Separator] = colour(rgb(60, 60, 60));
    c[ImGuiCol_SeparatorHovered] = colour(rgb(60, 60, 60));
    c[ImGuiCol_SeparatorActive] = colour(rgb(60, 60, 60));
    c[ImGuiCol_ResizeGrip] = colour(idle_fill);
    c[ImGuiCol_ResizeGripHovered] = colour(hovered_fill);
    c[ImGuiCol_ResizeGripActive] = colour(pressed_fill);
    c[ImGuiCol_TextSelectedBg] = colour(with_alpha(hyperlink, 70));
    c[ImGuiCol_NavHighlight] = colour(hyperlink);
    c[ImGuiCol_DragDropTarget] = colour(hyperlink);
    c[ImGuiCol_ModalWindowDimBg] = colour(rgb(0, 0, 0, 96));
}

}  // namespace zarn::ui
