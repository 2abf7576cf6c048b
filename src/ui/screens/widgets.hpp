#pragma once
// The small custom widgets and drawing helpers the screens are built from.

#include <string>
#include <string_view>

#include <imgui.h>

#include "core/protocol.hpp"

namespace zarn::ui::widgets {

enum class Anchor { left_centre, centre, right_centre };

// Text placed at a point, not wrapped, in the proportional face at `size`.
void draw_text(ImDrawList* draw, ImVec2 at, Anchor anchor, std::string_view text, float size, ImU32 colour,
               bool bold = false);
ImVec2 text_size(std::string_view text, float size, bool bold = false);

// A label in the given colour that wraps at the available width.
void label(std::string_view text, ImU32 colour);
// A strong label: bright text.
void strong_label(std::string_view text);

// The toolkit's standard button: grey, lighter when hovered and darker pressed, a border
// only while hovered or pressed, growing by a point on each side meanwhile; faded and deaf
// inside BeginDisabled(). True on a click.
bool standard_button(std::string_view label, ImVec2 size = ImVec2(0, 0));

// One route-mode button ("Fastest", "Stable", "Secure", "Manual" for 0 to 3); a click
// makes it the current mode. True on a click.
bool route_button(ConnectMode& mode, int index);

// A 47 × 28 on/off switch; a click flips the value before it is drawn. True on a click.
bool toggle_switch(bool& value);

// A coloured state pill, at least 101 points wide inside its margins.
void protection_pill(std::string_view text, ImU32 colour);

// A small rounded badge holding a strong label.
void count_badge(std::string_view text);

}  // namespace zarn::ui::widgets
