/*
 * Draws a card with a header and one fixed-height row per entry of app.servers, rebuilt from the
 * app's state on each call. A row is first submitted as an invisible button, which takes the
 * layout space and the click, and is then painted over that area through the window's draw list.
 * The header buttons call the app at once, while a row click is only remembered until the card has
 * ended. Nothing waits here for a result: the app queues the work and later frames show what
 * changed.
 */
#include "ui/screens/route_list.hpp"

#include <optional>
#include <string>

#include <fmt/core.h>
#include <imgui.h>

#include "ui/screens/fonts.hpp"
#include "ui/screens/frame_trace.hpp"
#include "ui/screens/palette.hpp"
#include "ui/screens/screen_inputs.hpp"
#include "ui/screens/widgets.hpp"
#include "ui/state/app.hpp"
#include "ui/state/display_names.hpp"

namespace zarn::ui {

namespace {

using widgets::Anchor;
using widgets::draw_text;

// Draws the title and both buttons on one line. The top is read before the title, because the
// title moves the cursor and the buttons have to start level with it.
void header(ZarnUiApp& app, const layout::Card& card, FrameTrace& trace) {
    ImGui::PushFont(fonts::sans(13, true));
    ImGui::PushStyleColor(ImGuiCol_Text, palette::bright_text);
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::TextUnformatted("Available routes");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // Laid out from the right: Measure at the edge, Sync to its left.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The 14 and the 28 repeat standard_button's text size and its 14 points of padding on both
    // sides. If they differ, Measure no longer ends at the inner edge. With widths 80 and 60,
    // spacing 10 and an inner right edge of 400, Sync spans 250 to 310 and Measure 320 to 400.
    const float measure = widgets::text_size("Measure", 14).x + 28;
    const float sync = widgets::text_size("Sync", 14).x + 28;
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(card.inner_right() - measure - spacing - sync, top));
    if (widgets::standard_button("Sync")) app.sync_servers();
    trace.last_item("sync_button");
    ImGui::SameLine();
    if (widgets::standard_button("Measure")) app.refresh_latencies();
    trace.last_item("measure_button");
}

}  // namespace

void draw_route_list(ZarnUiApp& app, const layout::Column& column) {
    FrameTrace& trace = FrameTrace::instance();
    layout::Card card(column, {palette::card, 12, ImVec2(12, 12), 12});
    header(app, card, trace);
    layout::space(6);

    std::optional<std::string> current_name;
    // The status gives the active server as text, not as an index, so rows are matched to it by
    // display name. Without a status or an active server no row counts as current.
    if (app.status && app.status->active_server) current_name = display_name_from_text(*app.status->active_server);
    const bool was_active = is_active(app.connection_view_state());
    std::optional<std::size_t> chosen;
    const float width = card.inner_width();
    for (std::size_t i = 0; i < app.servers.size(); ++i) {
        const ServerView& server = app.servers[i];
        const std::string name = display_server_name(server);
        const bool current = current_name && *current_name == name;
        const bool selected = app.active_index && *app.active_index == i;
        const auto latency = app.latencies.find(latency_key(server));

        ImGui::SetCursorScreenPos(ImVec2(card.inner_left(), ImGui::GetCursorScreenPos().y));
        const ImVec2 min = ImGui::GetCursorScreenPos();
        const ImVec2 max(min.x + width, min.y + 58);
        // Each row uses the same "route" label, so the index pushed here is what keeps their
        // identities apart.
        ImGui::PushID(static_cast<int>(i));
        // Submitted even for a row out of sight, so the scroll height stays right whatever is
        // skipped below.
        if (ImGui::InvisibleButton("route", ImVec2(width, 58))) chosen = i;
        ImGui::PopID();
        const bool hovered = ImGui::IsItemHovered();
        trace.last_item(fmt::format("route_row_{}", i));
        // Rows scrolled out of sight cost nothing to draw: a long list stays cheap.
        if (!ImGui::IsRectVisible(min, max)) {
            // The toolkit has already added its item spacing, so the negative step brings the gap
            // down to 6. With a spacing of 10, a row from 100 to 158 leaves the cursor at 168, and
            // the next row starts at 164.
            layout::space(6 - ImGui::GetStyle().ItemSpacing.y);
            continue;
        }

        ImDrawList* draw = ImGui::GetWindowDrawList();
        // Hover wins over current, and current over selected. The text on the right ignores hover,
        // so a hovered current row still reads "Connected".
        const ImU32 background = hovered    ? palette::rgb(52, 52, 61)
                                 : current  ? palette::rgb(30, 70, 52)
                                 : selected ? palette::card_hover
                                            : palette::rgb(34, 34, 40);
        draw->AddRectFilled(min, max, background, 10);
        if (hovered) {
            draw->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f),
                          palette::with_alpha(palette::green, 90), 10, 0, 1);
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        }
        const float centre_y = (min.y + max.y) / 2;
        draw_country_badge(draw, ImVec2(min.x + 10, centre_y - 11), country_code(server));
        // Cuts a long name at the row's edge, and intersects with the clip already in force so
        // that nothing spills out of the scroll area.
        draw->PushClipRect(min, max, true);
        draw_text(draw, ImVec2(min.x + 48, min.y + 20), Anchor::left_centre, name, 14, palette::bright_text);
        draw_text(draw, ImVec2(min.x + 48, min.y + 39), Anchor::left_centre,
                  server.trusted ? "ZARN verified" : "External lower-trust", 11,
                  server.trusted ? palette::green : palette::amber);
        draw_text(draw, ImVec2(max.x - 10, min.y + 20), Anchor::right_centre,
                  current    ? "Connected"
                  : selected ? "Selected"
                             : "Use",
                  11, current || selected ? palette::green : palette::muted_text);
        // A server has no entry until a measurement of it has come back, hence the placeholder.
        draw_text(draw, ImVec2(max.x - 10, min.y + 39), Anchor::right_centre,
                  latency == app.latencies.end() ? std::string("-- ms") : latency->second, 11, palette::muted_text);
        draw->PopClipRect();
        layout::space(6 - ImGui::GetStyle().ItemSpacing.y);  // rows 6 apart
    }
    card.end();
    // Counts all servers, including rows that were not painted.
    trace.fact("route_rows", app.servers.size());
    (void)was_active;
    // Acted on after the list is drawn, so the rows above all show the same state.
    if (chosen) app.select_server(*chosen);
}

}  // namespace zarn::ui
