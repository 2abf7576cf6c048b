/*
 * Builds the main window anew each frame from the state in ZarnUiApp. In ImGui's immediate mode
 * the call that draws a widget also reports its click, so connecting, syncing, importing or
 * picking a server starts in the middle of drawing, and widgets further down already see the
 * result. draw_main_view opens a borderless window over the viewport's work area and calls the
 * helpers from top to bottom. They keep no state of their own, and what they draw is noted in
 * FrameTrace, each item right after its widget.
 */
#include "main_screen.hpp"

#include <string>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app.hpp"
#include "display_names.hpp"
#include "fonts.hpp"
#include "frame_trace.hpp"
#include "palette.hpp"
#include "widgets.hpp"

namespace zarn::ui {

namespace {

ImU32 connection_colour(ConnectionViewState state) {
    switch (state) {
    case ConnectionViewState::Connected: return palette::green;
    case ConnectionViewState::Connecting:
    case ConnectionViewState::Reconnecting: return palette::amber;
    case ConnectionViewState::Disconnected: return palette::muted_text;
    case ConnectionViewState::Error: return palette::red;
    }
    // Reached only by a value outside the enumerators above, which then looks like an error. With
    // no default case the compiler can warn when a new state is not handled.
    return palette::red;
}

void draw_state(ZarnUiApp& app, FrameTrace& trace) {
    const ConnectionViewState state = app.connection_view_state();
    ImGui::PushFont(fonts::sans(16, true));
    widgets::label(view_state_name(state), connection_colour(state));
    ImGui::PopFont();
    trace.last_item("view_state");
    trace.fact("view", std::string(view_state_name(state)));
    if (app.status) widgets::label(app.status->message, palette::muted_text);
    widgets::label("Route: " + app.server_display_name() + "   " + app.active_latency(), palette::muted_text);
    widgets::label(app.expiration_text(), palette::muted_text);
    widgets::label("Public IP: " + app.public_ip, palette::muted_text);
    trace.fact("public_ip", app.public_ip);
}

// The state is read once, so the label and the action of a click agree within the frame.
void draw_connect_button(ZarnUiApp& app, FrameTrace& trace) {
    const bool active = is_active(app.connection_view_state());
    // Busy wins over the state: a running sequence shows WAIT even when the state is already
    // active.
    const char* label = app.busy ? "WAIT" : active ? "DISCONNECT" : "CONNECT";
    // While a sequence runs the button shows WAIT and takes no clicks.
    if (widgets::standard_button(fmt::format("{}##connect", label), ImVec2(ImGui::GetContentRegionAvail().x, 48)) &&
        !app.busy) {
        if (active) app.disconnect();
        else app.connect();
    }
    trace.last_item("connect_button");
    trace.fact("connect_label", label);
    trace.fact("busy", app.busy);
}

void draw_route_modes(ZarnUiApp& app) {
    for (int index = 0; index < 4; ++index) {
        if (index > 0) ImGui::SameLine(0, 4);
        if (widgets::route_button(app.route_mode, index)) {
            // The new mode is stored before the reconnect. The result of the save is dropped, so
            // the reconnect goes ahead either way.
            app.settings.route_mode = std::string(route_mode_text(app.route_mode));
            (void)app.settings.save();
            app.reconnect_if_active("route mode reconnect");
        }
    }
}

void draw_servers(ZarnUiApp& app, FrameTrace& trace) {
    widgets::strong_label("Available routes");
    if (widgets::standard_button("Measure")) app.refresh_latencies();
    trace.last_item("measure_button");
    ImGui::SameLine();
    if (widgets::standard_button("Sync")) app.sync_servers();
    trace.last_item("sync_button");
    if (app.servers.empty()) widgets::label("No servers yet: import an access link below.", palette::muted_text);
    // Fetched after the two buttons, which may have acted on the list, and compared by address
    // below, so it must point into app.servers. It is not read again in the loop: a row clicked
    // now is marked in the next frame at the earliest.
    const ServerView* route = app.route_server();
    for (std::size_t i = 0; i < app.servers.size(); ++i) {
        const ServerView& server = app.servers[i];
        auto latency = app.latencies.find(latency_key(server));
        const std::string text =
            fmt::format("{}  {}  ({}, {})  {}{}", country_code(server), display_server_name(server), server.name,
                        server.trusted ? "trusted" : "external",
                        latency == app.latencies.end() ? "-- ms" : latency->second, &server == route ? "  <" : "");
        // The index keeps the ids of rows with equal text apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::PushStyleColor(ImGuiCol_Text, &server == route ? palette::green : palette::bright_text);
        if (ImGui::Selectable(text.c_str(), &server == route)) app.select_server(i);
        ImGui::PopStyleColor();
        ImGui::PopID();
        trace.last_item(fmt::format("server_row_{}", i));
    }
}

void draw_import(ZarnUiApp& app, FrameTrace& trace) {
    // Leaves 86 units for the button on the same line: of 368 available the field takes 282.
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 86);
    ImGui::InputTextWithHint("##import", "Paste tt:// link", &app.import_text);
    trace.last_item("import_field");
    ImGui::SameLine();
    if (widgets::standard_button("Import")) app.import_link();
    trace.last_item("import_button");
    // The trace gets the length of the text and not the link, as it stands after a possible
    // import.
    trace.fact("import_text_length", app.import_text.size());
}

}  // namespace

void draw_main_view(ZarnUiApp& app) {
    FrameTrace& trace = FrameTrace::instance();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Set in every frame, so the window follows each change of the viewport's size.
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::panel_background);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    ImGui::Begin("ZARN VPN##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin has taken these values, so they go before the contents are drawn. The count must match
    // the three pushes above.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();

    ImGui::PushFont(fonts::sans(27, true));
    widgets::strong_label("ZARN VPN");
    ImGui::PopFont();
    draw_state(app, trace);
    draw_route_modes(app);
    draw_connect_button(app, trace);
    ImGui::Separator();
    draw_servers(app, trace);
    ImGui::Separator();
    draw_import(app, trace);
    if (app.error) {
        widgets::label(*app.error, palette::red);
        trace.last_item("error_line");
    }
    // Written without an error too, as null, so the fact does not keep an earlier message.
    trace.fact("error", app.error ? nlohmann::json(*app.error) : nlohmann::json());
    ImGui::End();
}

}  // namespace zarn::ui
