/*
 * Draws the main window as one scrolling column, rebuilt from top to bottom in each frame, and
 * applies clicks to the shared app state as it goes. draw_main_view sets up the window, the glows
 * and the scroll area; draw_main_screen then runs the section functions in screen order, each
 * starting at the cursor the one before it left. A changed connection option is stored in the
 * settings and saved, and then a reconnect is requested. The sections also report item rectangles
 * and shown values to the frame trace, straight after drawing the item concerned.
 */
#include "ui/screens/main_screen.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <string>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/screens/fonts.hpp"
#include "ui/screens/frame_trace.hpp"
#include "ui/screens/motion.hpp"
#include "ui/screens/palette.hpp"
#include "ui/screens/panel_values.hpp"
#include "ui/screens/route_list.hpp"
#include "ui/screens/screen_inputs.hpp"
#include "ui/screens/screen_layout.hpp"
#include "ui/screens/theme.hpp"
#include "ui/screens/widgets.hpp"
#include "ui/state/app.hpp"

namespace zarn::ui {

namespace {

using layout::Card;
using layout::Column;
using layout::space;
using widgets::Anchor;
using widgets::draw_text;

constexpr float column_width = 292;
constexpr ImU32 glow_green = palette::rgb(22, 132, 84);

// A label of `size` at the cursor, in the column, wrapping at the column's right edge.
void text_at(std::string_view text, float size, ImU32 colour, bool bold = false) {
    ImGui::PushFont(fonts::sans(size, bold));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // The end is passed along because a string_view need not finish with a zero byte. The wrapping
    // comes from the position that draw_main_view pushes, not from this function.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// A borderless button drawn as text only (the theme card's words).
bool text_button(const char* id, std::string_view text, float size, ImU32 colour) {
    // The measured text is the click area, and the words are painted over it from the middle of
    // its left edge. Painting goes through the draw list and submits no item, so the caller's
    // last_item still finds the button.
    const ImVec2 extent = widgets::text_size(text, size, true);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, extent);
    draw_text(ImGui::GetWindowDrawList(), ImVec2(at.x, at.y + extent.y / 2), Anchor::left_centre, text, size, colour,
              true);
    return clicked;
}

// The filled buttons under the option cards.
bool panel_button(const char* text) {
    const ImVec2 extent = widgets::text_size(text, 11, true);
    // At least 84 by 34, growing with the label: a text 60 wide needs 76 and gets 84, one 90 wide
    // gets 106.
    const ImVec2 size(std::max(84.0f, extent.x + 16), std::max(34.0f, extent.y + 8));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The label is also the ImGui ID, so two of these buttons in the same ID scope need different
    // texts.
    const bool clicked = ImGui::InvisibleButton(text, size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), palette::card, 8);
    draw_text(draw, ImVec2(at.x + size.x / 2, at.y + size.y / 2), Anchor::centre, text, 11, palette::bright_text, true);
    return clicked;
}

void title_and_theme(ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(4);
    layout::centred_label(column, "ZARN", 31, palette::bright_text, true);
    space(10);
    // Any theme name other than "Light" counts as dark. The flag is read before the clicks, so
    // both words keep their old colours for the frame of the click, while the traced fact already
    // has the new name.
    const bool light = app.settings.theme == "Light";
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The card is given its content width before the content is drawn, so the row is measured
    // ahead: three words and the two gaps that SameLine leaves. The texts and sizes here have to
    // change together with the ones drawn below.
    const float content = widgets::text_size("Dark", 12, true).x + widgets::text_size("/", theme::body_size, true).x +
                          widgets::text_size("Light", 12, true).x + 2 * spacing;
    Card card(column, {palette::card_top, 12, ImVec2(12, 9), 9}, content);
    if (text_button("theme_dark", "Dark", 12, light ? palette::muted_text : palette::bright_text)) {
        app.settings.theme = "ZARN dark";
        app.save_settings();
    }
    trace.last_item("theme_dark");
    ImGui::SameLine();
    text_at("/", theme::body_size, palette::bright_text, true);
    ImGui::SameLine();
    if (text_button("theme_light", "Light", 12, light ? palette::bright_text : palette::muted_text)) {
        app.settings.theme = "Light";
        app.save_settings();
    }
    trace.last_item("theme_light");
    card.end();
    trace.fact("theme", app.settings.theme);
}

void route_modes(ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(12);
    // Trace names by button index; the order has to follow the indexes that route_button takes.
    static constexpr std::array<const char*, 4> names{"mode_fastest", "mode_stable", "mode_secure", "mode_manual"};
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Four buttons leave three gaps, and each button counts for at least 74: a label 40 wide would
    // need 68 and counts as 74, one 50 wide counts as 78.
    float content = 3 * spacing;
    for (const char* label : {"Fastest", "Stable", "Secure", "Manual"})
        content += std::max(74.0f, widgets::text_size(label, 12, true).x + 28);
    // route_button can change the mode in place. Comparing with the value from before the loop
    // means that picking the mode already in use neither saves nor reconnects.
    const ConnectMode before = app.route_mode;
    Card card(column, {palette::card, 11, ImVec2(4, 4), 4}, content);
    for (int index = 0; index < 4; ++index) {
        if (index > 0) ImGui::SameLine();
        widgets::route_button(app.route_mode, index);
        trace.last_item(names.at(static_cast<std::size_t>(index)));
    }
    card.end();
    if (app.route_mode != before) {
        app.settings.route_mode = std::string(route_mode_text(app.route_mode));
        app.save_settings();
        app.reconnect_if_active("route mode reconnect");
    }
    trace.fact("route_mode", std::string(route_mode_text(app.route_mode)));
    space(8);
    layout::centred_label(column, fmt::format("{} route selected", route_mode_text(app.route_mode)), 12,
                          palette::muted_text, true);
}

void protection_card(const ScreenInputs& in, ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(10);
    Card card(column, {palette::card, 12, ImVec2(12, 12), 12});
    // The score is painted rather than submitted as an item, so it has no part in the layout. The
    // top and bottom of the title are noted to centre the score on the same line.
    const float row_top = ImGui::GetCursorScreenPos().y;
    text_at(in.active ? "Protection active" : "Protection stopped", 14, palette::bright_text, true);
    const float row_bottom = ImGui::GetItemRectMax().y;
    const std::string score = fmt::format("{}%", in.score);
    const ImU32 score_colour = palette::score_colour(in.score);
    const ImVec2 score_size = widgets::text_size(score, 16, true);
    const ImVec2 score_at(card.inner_right(), (row_top + row_bottom) / 2);
    draw_text(ImGui::GetWindowDrawList(), score_at, Anchor::right_centre, score, 16, score_colour, true);
    // With no item to ask, the rectangle is worked out from the anchor, which is the middle of the
    // right edge: a 40 by 20 text at (300, 50) spans (260, 40) to (300, 60).
    trace.item("score_text", ImVec2(score_at.x - score_size.x, score_at.y - score_size.y / 2),
               ImVec2(score_at.x, score_at.y + score_size.y / 2));
    trace.fact("score", score);

    space(9);
    // Being inactive outranks trust: the colour is red even for a trusted server, and only an
    // active connection is split into green and amber.
    const ImU32 g = !in.active ? palette::red : in.trusted ? palette::green : palette::amber;
    // DNS is protected only when the daemon has checked where the queries go: a trusted
    // server says nothing about this machine's resolver.
    const bool dns_tunnel = in.dns == dns_states::tunnel;
    const bool dns_exposed = in.dns == dns_states::exposed;
    const char* dns_text = dns_tunnel ? "DNS Protected" : dns_exposed ? "DNS Exposed" : "DNS Unverified";
    // Only the unverified case depends on the connection: amber while active, red otherwise.
    // Tunnel stays green and exposed stays red either way.
    const ImU32 dns_colour = dns_tunnel    ? palette::green
                             : dns_exposed ? palette::red
                             : in.active   ? palette::amber
                                           : palette::red;
    struct Pill {
        const char* id;
        const char* text;
        ImU32 colour;
    };
    const std::array<Pill, 4> pills{
        Pill{"pill_vpn", in.active ? "VPN Active" : "VPN Off", in.active ? palette::green : palette::red},
        Pill{"pill_dns", dns_text, dns_colour},
        Pill{"pill_route", in.trusted ? "Route Verified" : "External Route", g},
        Pill{"pill_leaks", in.leaks_blocked ? "Leaks Blocked" : "Leaks Unknown",
             in.leaks_blocked ? palette::green : palette::red},
    };
    // Two rows of two, 8 points apart both ways, centred in the card.
    const float pill_width = 101 + 2 * 9;
    // Two pills of 119 and the gap of 8 make 246, so an inner width of 268 leaves 11 on each side.
    // In a narrower card the margin stops at 0 and the grid starts at the inner edge instead of
    // left of it.
    const float grid_left = card.inner_left() + std::max(0.0f, (card.inner_width() - 2 * pill_width - 8) / 2);
    // ItemSpacing sets both the gap that SameLine leaves and the step down to the next row, so
    // this one push spaces the grid in both directions.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    for (std::size_t i = 0; i < pills.size(); ++i) {
        // Even indexes start a row at the grid's left edge and odd ones join it, which puts pills
        // 0 and 1 above 2 and 3. Only x is set; y is where the previous row left the cursor.
        if (i % 2 == 0) ImGui::SetCursorScreenPos(ImVec2(grid_left, ImGui::GetCursorScreenPos().y));
        else ImGui::SameLine();
        widgets::protection_pill(pills[i].text, pills[i].colour);
        trace.last_item(pills[i].id);
        trace.fact(pills[i].id, pills[i].text);
    }
    ImGui::PopStyleVar();

    space(8);
    const Column inside{card.inner_left(), card.inner_width()};
    if (in.active && in.trusted)
        layout::centred_label(inside, "Route verified - route " + app.active_latency(), 12, palette::muted_text);
    else if (in.active)
        layout::centred_label(inside, "External lower-trust route - ZARN cannot verify endpoint policy", 12,
                              palette::amber);
    else layout::centred_label(inside, "Connect to enable VPN protection", 12, palette::muted_text);
    card.end();
}

void state_row(const ScreenInputs& in, ConnectionViewState state, const Column& column, FrameTrace& trace) {
    space(12);
    // The row is centred as if it were 132 wide whatever the word is, so the dot keeps its place
    // when the state changes.
    layout::centre_row(column, 132);
    const ImU32 colour = connection_colour(state);
    ImFont* font = fonts::sans(16);
    const float row_height = font->FontSize;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The empty item reserves a cell as high as the font, which lets SameLine put the word beside
    // a dot that is only painted.
    ImGui::Dummy(ImVec2(12, row_height));
    const ImVec2 dot(at.x + 6, at.y + row_height / 2);
    ImGui::GetWindowDrawList()->AddCircleFilled(dot, 5, colour, 20);
    trace.item("state_dot", ImVec2(dot.x - 6, dot.y - 6), ImVec2(dot.x + 6, dot.y + 6));
    ImGui::SameLine();
    std::string word(view_state_name(state));
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char. Only the drawn word is in capitals; the trace gets the name unchanged.
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text_at(word, 16, colour);
    trace.last_item("state_word");
    trace.fact("view", std::string(view_state_name(state)));
    // Only when the daemon has something to add: without it the screen keeps its layout.
    if (in.status_line) {
        const bool warning = in.status_line->tone == StatusTone::warning;
        const auto [min, max] =
            layout::centred_label(column, in.status_line->text, 12, warning ? palette::amber : palette::muted_text);
        trace.item("status_line", min, max);
    }
    // Both facts are written even when there is no status line, as null, so a reader of the trace
    // finds the keys in each frame.
    trace.fact("status_line", in.status_line ? nlohmann::json(in.status_line->text) : nlohmann::json());
    trace.fact("status_tone", !in.status_line                               ? nlohmann::json()
                              : in.status_line->tone == StatusTone::warning ? nlohmann::json("warning")
                                                                            : nlohmann::json("quiet"));
}

void location_row(const ScreenInputs& in, ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(12);
    ImGui::SetCursorScreenPos(ImVec2(column.left, ImGui::GetCursorScreenPos().y));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + column.width, min.y + 50);
    // The toggle comes before the drawing, so the outline, the arrow and the route list that
    // draw_main_screen adds below all follow a click in the same frame.
    if (ImGui::InvisibleButton("location_row", ImVec2(column.width, 50))) app.routes_open = !app.routes_open;
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    trace.last_item("location_row");
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, hovered ? palette::card_hover : palette::card, 18);
    if (hovered || app.routes_open)
        draw->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
                      palette::with_alpha(palette::green, 110), 18, 0, 1);
    const float centre_y = (min.y + max.y) / 2;
    draw_country_badge(draw, ImVec2(min.x + 14, centre_y - 11), in.code);
    draw_text(draw, ImVec2(min.x + 52, centre_y), Anchor::left_centre, app.server_display_name(), 15,
              palette::bright_text);
    draw_text(draw, ImVec2(max.x - 34, centre_y), Anchor::right_centre, app.active_latency(), 12, palette::green);
    draw_text(draw, ImVec2(max.x - 14, centre_y), Anchor::centre, app.routes_open ? "^" : "v", 13, palette::muted_text);
    trace.fact("routes_open", app.routes_open);
    trace.fact("location", app.server_display_name());
}

// The ticker's and the map's colour while connected: the status's score, else the route's.
ImU32 active_score_colour(const ZarnUiApp& app) {
    // route_server can return null, and with no score from either source the colour is red. Both
    // callers ask only while the connection is active and choose their own colour otherwise.
    if (app.status) return palette::score_colour(app.status->protection_score);
    if (const ServerView* route = app.route_server()) return palette::score_colour(route->protection_score);
    return palette::red;
}

void expiry_ticker(const ScreenInputs& in, ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(10);
    const auto [min, max] = layout::column_area(column, 25);
    trace.last_item("ticker");
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, palette::rgb(27, 27, 32), 8);
    const std::string expiry = app.expiration_text();
    // The expiry is repeated so that a second copy follows as the first slides out on the left.
    const std::string text = "  " + expiry + "   \u2022   " + expiry + "   \u2022   ";
    const float offset = motion::ticker_offset(ImGui::GetTime());
    const ImU32 colour = in.active ? active_score_colour(app) : palette::muted_text;
    // The text is wider than its visible part, so it is cut to the strip. Passing true intersects
    // the strip with the clip already in force; without it, a ticker scrolled partly out of view
    // could paint outside the scroll area.
    draw->PushClipRect(min, max, true);
    // A growing offset moves the text left: at 0 it starts 10 inside the strip, at 30 it starts 20
    // before the edge.
    draw_text(draw, ImVec2(min.x + 10 - offset, (min.y + max.y) / 2), Anchor::left_centre, text, 12, colour);
    draw->PopClipRect();
    trace.fact("expiry", expiry);
}

void connect_button(ZarnUiApp& app, ConnectionViewState state, const Column& column, FrameTrace& trace) {
    space(14);
    layout::centre_row(column, 156);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton("connect_button", ImVec2(156, 156));
    trace.last_item("connect_button");
    const ImVec2 centre(at.x + 78, at.y + 78);
    // These defaults are the disconnected look. Error changes only the fill and so keeps the
    // CONNECT label, while the two connecting states differ from Connected only in their amber
    // fill.
    ImU32 glow = palette::with_alpha(palette::green, 22);
    ImU32 fill = palette::with_alpha(palette::green, 235);
    const char* label = "CONNECT";
    switch (state) {
        case ConnectionViewState::Connected:
            glow = palette::with_alpha(palette::red, 26), fill = palette::with_alpha(palette::red, 235);
            label = "DISCONNECT";
            break;
        case ConnectionViewState::Connecting:
        case ConnectionViewState::Reconnecting:
            glow = palette::with_alpha(palette::red, 26), fill = palette::with_alpha(palette::amber, 235);
            label = "DISCONNECT";
            break;
        case ConnectionViewState::Disconnected: break;
        case ConnectionViewState::Error: fill = palette::with_alpha(palette::red, 235); break;
    }
    // Set after the switch, so it replaces the label of any state; the colours still show the
    // state itself.
    if (app.busy) label = "WAIT";
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The glow goes first because later shapes cover earlier ones; it shows as a ring where its
    // radius passes the disc's 60.
    draw->AddCircleFilled(centre, motion::glow_radius(ImGui::GetTime()), glow, 64);
    draw->AddCircleFilled(centre, 60, fill, 64);
    draw->AddCircle(centre, 60, palette::with_alpha(palette::bright_text, 120), 64, 1.5f);
    draw_text(draw, centre, Anchor::centre, label, 16, palette::bright_text);
    trace.fact("connect_label", label);
    trace.fact("busy", app.busy);
    // While a sequence runs the button takes no clicks.
    if (!pressed || app.busy) return;
    // This is the same state value that chose the label, so what the click does and what the
    // button showed come from one reading. The facts are traced before the return above, and so in
    // each frame.
    if (is_active(state)) app.disconnect();
    else app.connect();
}

void protocol_choice(ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(20);
    layout::centred_label(column, "Protocol", 14, palette::muted_text);
    layout::centre_row(column, 132);
    // Radio buttons sit on the widget fills of the theme, not on the text-field background.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::premultiplied(24, 39, 61, 220));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 3));
    ImGui::PushStyleColor(ImGuiCol_Text, palette::bright_text);
    bool changed = false;
    for (const char* choice : {"HTTP2", "QUIC"}) {
        // The first letter tells the two choices apart: QUIC joins the line that HTTP2 started,
        // and the trace name below is picked the same way.
        if (choice[0] == 'Q') ImGui::SameLine();
        // RadioButton also reports a click on the choice already selected. The second test drops
        // it, so clicking QUIC while on QUIC does not cause a reconnect.
        if (ImGui::RadioButton(choice, app.protocol == choice) && app.protocol != choice) {
            app.protocol = choice;
            changed = true;
        }
        trace.last_item(choice[0] == 'Q' ? "protocol_quic" : "protocol_http2");
    }
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
    // Handled after the loop and the pops, so the style stacks are level again before the app is
    // called.
    if (changed) {
        app.settings.protocol = app.protocol;
        app.save_settings();
        app.reconnect_if_active("protocol reconnect");
    }
    trace.fact("protocol", app.protocol);
}

// One option card: a title over a line of detail on the left, `right` at the right edge.
template <typename Right>
Card::Frame option_card(const Column& column, const char* title, const char* detail, ImU32 detail_colour,
                        float right_width, float right_height, Right right, const char* click_id = nullptr) {
    space(10);
    Card card(column, {palette::card, 14, ImVec2(12, 11), 11});
    const float top = ImGui::GetCursorScreenPos().y;
    // The tight spacing of 2 is only for the title and its detail; it is popped before `right`
    // runs, so the control is drawn with the spacing that was in force before.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 2));
    text_at(title, 14, palette::bright_text, true);
    text_at(detail, 11, detail_colour);
    ImGui::PopStyleVar();
    const float bottom = ImGui::GetItemRectMax().y;
    const float centre_y = (top + bottom) / 2;
    // The control is placed by moving the cursor away, so the position under the texts is kept and
    // restored; otherwise the card would end from wherever the control left the cursor.
    const ImVec2 restore = ImGui::GetCursorScreenPos();
    // The control is centred on the two text lines: texts from 100 to 134 have their middle at
    // 117, so a control 28 high starts at 103. The width and height passed in must be those that
    // `right` really draws, or it ends up off the edge or off centre.
    ImGui::SetCursorScreenPos(ImVec2(card.inner_right() - right_width, centre_y - right_height / 2));
    right();
    ImGui::SetCursorScreenPos(restore);
    // ImGui extends a window's content by submitted items, not by cursor moves, so an empty item
    // follows the jump.
    ImGui::Dummy(ImVec2(0, 0));
    return card.end(click_id);
}

void option_cards(ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(4);  // 14 before the first card: 10 come with the card itself
    option_card(column, "Smart routing", "Local networks bypass VPN", palette::muted_text, 47, 28, [&] {
        // toggle_switch is given no name, so the pushed ID is what keeps the two switches apart.
        ImGui::PushID("smart_routing");
        if (widgets::toggle_switch(app.smart_routing)) {
            // This switch edits the app's own flag, which has to be copied into the settings
            // before they are saved. The Anti-DPI switch below edits the settings directly and
            // needs no copy.
            app.settings.smart_routing = app.smart_routing;
            app.save_settings();
            app.reconnect_if_active("smart routing reconnect");
        }
        // Traced inside the callback because option_card submits another item after it, and
        // last_item would then find that one.
        trace.last_item("switch_smart_routing");
        ImGui::PopID();
    });
    option_card(column, "Anti-DPI", "Reconnects with DPI masking", palette::muted_text, 47, 28, [&] {
        ImGui::PushID("anti_dpi");
        if (widgets::toggle_switch(app.settings.anti_dpi)) {
            app.save_settings();
            app.reconnect_if_active("anti-dpi reconnect");
        }
        trace.last_item("switch_anti_dpi");
        ImGui::PopID();
    });
    // Kept in a local because the detail is passed on as a bare pointer and the callback reads the
    // badge; both must live until option_card returns.
    const AppsCard shown = apps_card(app.excluded);
    // The badge's margins, as count_badge draws them; no badge takes no room.
    const ImVec2 badge = shown.badge.empty() ? ImVec2(0, 0) : widgets::text_size(shown.badge, theme::body_size);
    // A badge text of 8 by 15 reserves 28 by 29. With an empty badge the size is 0 by 0 and the
    // callback draws nothing.
    const Card::Frame apps = option_card(
        column, "Apps outside VPN", shown.detail.c_str(), shown.warning ? palette::amber : palette::muted_text,
        shown.badge.empty() ? 0 : badge.x + 20, shown.badge.empty() ? 0 : badge.y + 14,
        [&] {
            if (!shown.badge.empty()) widgets::count_badge(shown.badge);
        },
        "apps_card");
    // The rectangle comes from the returned frame, since the items inside the card have their own,
    // smaller ones.
    trace.item("apps_card", apps.min, apps.max);
    trace.fact("apps_card", shown.detail);
    trace.fact("apps_card_warning", shown.warning);
    if (apps.clicked) app.open_panel = PanelKind::AppsOutsideVpn;
    trace.fact("smart_routing", app.smart_routing);
    trace.fact("anti_dpi", app.settings.anti_dpi);
}

void panel_buttons(ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(10);
    ImGui::SetCursorScreenPos(ImVec2(column.left, ImGui::GetCursorScreenPos().y));
    struct Opener {
        const char* text;
        const char* id;
        PanelKind panel;
    };
    const std::array<Opener, 3> row{Opener{"Diagnostics", "button_diagnostics", PanelKind::Diagnostics},
                                    Opener{"Trust Center", "button_trust_center", PanelKind::TrustCenter},
                                    Opener{"Invite friend", "button_invite_friend", PanelKind::InviteFriend}};
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        // A click only records which panel is wanted; nothing here draws it.
        if (panel_button(row[i].text)) app.open_panel = row[i].panel;
        trace.last_item(row[i].id);
    }
    layout::centre_row(column, 72);
    if (panel_button("Logs")) app.open_panel = PanelKind::Logs;
    trace.last_item("button_logs");
}

void map_card(const ScreenInputs& in, ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(12);
    layout::centred_label(column, "You are here:", 12, palette::muted_text);
    space(6);
    const auto [min, max] = layout::column_area(column, 134);
    trace.last_item("map_card");
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, palette::rgb(37, 38, 45), 8);
    draw->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
                  palette::with_alpha(palette::green, 70), 8, 0, 1);
    // The place depends on the card's bounds alone: in a card of 292 by 134 at the origin the
    // middle is (146, 67) and the marker sits at (188, 57).
    const ImVec2 marker((min.x + max.x) / 2 + 42, (min.y + max.y) / 2 - 10);
    for (float radius : {24.0f, 41.0f, 58.0f, 75.0f})
        draw->AddCircle(marker, radius, palette::rgb(180, 220, 220, 52), 64, 1);
    draw->AddCircleFilled(marker, 11, palette::with_alpha(palette::green, 80), 24);
    draw->AddCircleFilled(marker, 4, palette::green, 12);
    // While inactive the expiry is red here, whereas the ticker shows it in the muted colour.
    const ImU32 expiry_colour = in.active ? active_score_colour(app) : palette::red;
    draw_text(draw, ImVec2(min.x + 14, max.y - 26), Anchor::left_centre, app.expiration_text(), 11, expiry_colour);
    draw_text(draw, ImVec2(min.x + 14, max.y - 10), Anchor::left_centre, app.server_display_name(), 10,
              palette::muted_text);
}

void import_card(ZarnUiApp& app, const Column& column, FrameTrace& trace) {
    space(12);
    Card card(column, {palette::premultiplied(39, 39, 45, 190), 12, ImVec2(10, 10), 10});
    ImGui::PushFont(fonts::sans(theme::body_size));
    // A 32-point field: the body text and the padding around it.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, (32 - theme::body_size) / 2));
    // The 76 held back is for the gap and the Import button on the same line: an inner width of
    // 272 gives a field of 196.
    ImGui::SetNextItemWidth(card.inner_width() - 76);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::bright_text);
    // The part after ## is not shown and serves as the ID. The std::string overload from
    // imgui_stdlib resizes import_text as the user types.
    ImGui::InputTextWithHint("##import", "Paste tt:// link", &app.import_text);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    trace.last_item("import_field");
    ImGui::SameLine();
    if (widgets::standard_button("Import")) app.import_link();
    trace.last_item("import_button");
    card.end();
    // Only the length is traced, so the pasted link itself is not written to the trace here.
    trace.fact("import_text_length", app.import_text.size());
}

}  // namespace

void draw_main_view(ZarnUiApp& app) {
    FrameTrace& trace = FrameTrace::instance();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Set before Begin in each frame, so the window follows the work area when the viewport
    // changes size.
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // The page colour covers the whole window, and the panel background under it would
    // never show: the window is cleared to the page colour (window.cpp) instead of
    // filling it twice, which in software rendering is most of a frame's cost.
    ImGui::Begin("ZARN VPN##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoBackground);
    // Begin has read the three values by now; popping them here keeps them from reaching the child
    // window and the widgets.
    ImGui::PopStyleVar(3);

    // The two glows, fixed to the window: they do not scroll.
    const ImVec2 min = viewport->WorkPos;
    const ImVec2 max(min.x + viewport->WorkSize.x, min.y + viewport->WorkSize.y);
    // A child window is drawn over its parent's draw list, so circles added here lie behind the
    // column, and the clear child background lets them show.
    ImDrawList* back = ImGui::GetWindowDrawList();
    const float centre_x = (min.x + max.x) / 2;
    back->AddCircleFilled(ImVec2(centre_x + 118, min.y + 110), 104, palette::with_alpha(glow_green, 26), 64);
    back->AddCircleFilled(ImVec2(centre_x - 42, min.y + 520), 124, palette::with_alpha(glow_green, 20), 64);

    // The scroll area fills the window; the column sits centred in it.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, palette::rgb(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 0));
    // A child without a border ignores WindowPadding unless this flag is given, and the 8 at each
    // side would be lost.
    ImGui::BeginChild("scroll", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    const Column column = layout::centred_column(column_width);
    // The wrap position is relative to the window while the column is in screen coordinates: a
    // right edge at 340 in a window at 20 becomes 320. It must come after BeginChild, so that the
    // position subtracted is the child's.
    ImGui::PushTextWrapPos(column.right() - ImGui::GetWindowPos().x);
    draw_main_screen(app, column);
    ImGui::PopTextWrapPos();
    // EndChild and End are called whatever BeginChild and Begin returned, as ImGui requires for
    // both.
    ImGui::EndChild();
    ImGui::End();
    (void)trace;
}

void draw_main_screen(ZarnUiApp& app, const layout::Column& column) {
    FrameTrace& trace = FrameTrace::instance();
    // Both are worked out once, ahead of the sections, so that the rows using them agree with each
    // other within a frame.
    const ScreenInputs in = screen_inputs(app);
    const ConnectionViewState state = app.connection_view_state();
    title_and_theme(app, column, trace);
    route_modes(app, column, trace);
    protection_card(in, app, column, trace);
    state_row(in, state, column, trace);
    location_row(in, app, column, trace);
    // location_row has just run, so a click on it opens or closes the list in this same frame.
    if (app.routes_open) {
        space(6);
        draw_route_list(app, column);
    }
    expiry_ticker(in, app, column, trace);
    connect_button(app, state, column, trace);
    protocol_choice(app, column, trace);
    option_cards(app, column, trace);
    panel_buttons(app, column, trace);
    map_card(in, app, column, trace);
    import_card(app, column, trace);
    // Checked after the sections with buttons, so an error set while handling a click in one of
    // them can show in the same frame.
    if (app.error) {
        space(8);
        layout::centred_label(column, *app.error, 12, palette::red);
        trace.last_item("error_line");
    }
    trace.fact("error", app.error ? nlohmann::json(*app.error) : nlohmann::json());
    trace.fact("public_ip", app.public_ip);
    space(18);
    // An item has to follow the last space for the margin at the bottom to count in the scroll
    // height.
    ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace zarn::ui
