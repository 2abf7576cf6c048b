#pragma once
// The one palette every screen draws with. Colours are straight (unpremultiplied) RGBA,
// as the toolkit blends them.

#include <cstdint>

#include <imgui.h>

namespace zarn::ui::palette {

constexpr ImU32 rgb(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }

// A colour given premultiplied by its alpha, turned into the straight form the toolkit
// blends with, so that it lands on screen exactly as the premultiplied numbers say.
constexpr ImU32 premultiplied(int r, int g, int b, int a) {
    auto straight = [a](int c) { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
    return rgb(straight(r), straight(g), straight(b), a);
}

// The same colour with another alpha.
constexpr ImU32 with_alpha(ImU32 colour, int alpha) {
    return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT);
}

inline constexpr ImU32 bright_text = rgb(244, 248, 255);
inline constexpr ImU32 muted_text = rgb(154, 174, 198);
inline constexpr ImU32 green = rgb(66, 211, 146);
inline constexpr ImU32 amber = rgb(255, 180, 83);
inline constexpr ImU32 red = rgb(255, 95, 109);
inline constexpr ImU32 card = rgb(39, 39, 45);
inline constexpr ImU32 card_top = rgb(40, 40, 46);
inline constexpr ImU32 card_hover = rgb(48, 48, 57);
inline constexpr ImU32 badge_fill = rgb(58, 68, 86);
inline constexpr ImU32 page = rgb(15, 15, 17);

// Theme colours the screens paint with themselves.
inline constexpr ImU32 panel_background = rgb(5, 9, 20);
inline constexpr ImU32 hyperlink = rgb(54, 216, 255);
// The toolkit's dark defaults the screens rely on.
inline constexpr ImU32 plain_label = rgb(140, 140, 140);

// Green from 80, amber from 45, red below.
ImU32 score_colour(std::uint8_t score);

}  // namespace zarn::ui::palette
