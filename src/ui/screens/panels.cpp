// The vector operators of the toolkit's internal header.
#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui/screens/panels.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/clock.hpp"
#include "ui/gateways/clipboard.hpp"
#include "ui/gateways/page_opener.hpp"
#include "ui/screens/fonts.hpp"
#include "ui/screens/frame_trace.hpp"
#include "ui/screens/palette.hpp"
#include "ui/screens/panel_values.hpp"
#include "ui/screens/screen_layout.hpp"
#include "ui/screens/widgets.hpp"
#include "ui/state/app.hpp"
#include "ui/state/site_links.hpp"

namespace zarn::ui {

namespace {

using layout::space;

// The panel's fixed width; with centring at first opening, a window 400 points wide leaves 40 on
// each side.
constexpr float panel_width = 320;
constexpr float log_area_max_height = 360;

// The title doubles as the toolkit's window id, so the kinds need distinct titles, and each keeps
// a position of its own.
const char* title_of(PanelKind kind) {
    switch (kind) {
        case PanelKind::Diagnostics: return "Diagnostics";
        case PanelKind::TrustCenter: return "Trust Center";
        case PanelKind::InviteFriend: return "Invite friend";
        case PanelKind::AppsOutsideVpn: return "Apps outside VPN";
        case PanelKind::Logs: return "Logs";
    }
    // Reached only by a value outside the enumeration; the switch covers each named kind.
    return "Diagnostics";
}

// A 1-point line in the middle of `spacing` points of height, across the window.
void separator(float spacing) {
    // Read before the dummy item, which moves the cursor below the gap; the line is then drawn
    // back inside it.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, spacing));
    // Rounded down to a whole coordinate so the thin line stays crisp: from y = 100 with a spacing
    // of 6 it lies at 103.
    const float y = std::floor(at.y + spacing / 2);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y), palette::rgb(60, 60, 60), 1);
}

void plain(std::string_view text) { widgets::label(text, palette::plain_label); }

// The font is pushed for this one label and popped at once, so the caller's font is back for
// whatever follows.
void monospace(std::string_view text, ImU32 colour) {
    ImGui::PushFont(fonts::mono());
    widgets::label(text, colour);
    ImGui::PopFont();
}

// Name in muted text on the left, value in bright text against the right edge.
void row(const std::string& name, const std::string& value) {
    widgets::label(name, palette::muted_text);
    ImGui::SameLine();
    const float right = ImGui::GetContentRegionMax().x;
    const float width = ImGui::CalcTextSize(value.c_str()).x;
    // With the right edge at 304 and a value 40 wide, the value starts at 264. If the name already
    // reaches past that point, the cursor stays put and the value follows the name instead of
    // covering it.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
    widgets::strong_label(value);
}

// The clock is read anew each frame, so a live duration advances whenever the window is redrawn.
void diagnostics(ZarnUiApp& app, FrameTrace& trace) {
    if (widgets::standard_button("Refresh")) app.refresh_all();
    trace.last_item("panel_refresh");
    separator(6);
    // The trace gets the same pairs as the window, but as an object keyed by name: the order of
    // the rows is kept on screen only.
    nlohmann::json shown = nlohmann::json::object();
    for (const auto& [name, value] : diagnostics_rows(app, unix_now())) {
        row(name, value);
        shown[name] = value;
    }
    trace.fact("diagnostics_rows", std::move(shown));
}

void trust_center(FrameTrace& trace) {
    widgets::strong_label("ZARN verified routes");
    plain("Trusted ZARN routes use verified endpoint policy and higher protection score.");
    space(8);
    widgets::strong_label("External lower-trust routes");
    plain("External routes can connect, but ZARN cannot verify logging, DNS policy or server-side protections.");
    space(12);
    if (widgets::standard_button("Open Trust Center")) open_page(trust_page_url());
    trace.last_item("trust_open");
}

// One link string, built each frame from the stored code, is shown, copied and traced, so the
// three cannot differ.
void invite_friend(ZarnUiApp& app, FrameTrace& trace) {
    const std::string link = referral_link(app.settings.referral_code);
    plain("Share ZARN with your audience. The website stores this referral code at checkout.");
    space(8);
    widgets::label("Referral link", palette::muted_text);
    monospace(link, palette::plain_label);
    space(6);
    widgets::label("Referral code", palette::muted_text);
    monospace(app.settings.referral_code, palette::plain_label);
    if (widgets::standard_button("Copy referral link")) {
        if (auto copied = copy_to_clipboard(link); !copied) app.report_failed_action(copied.error());
    }
    trace.last_item("invite_copy");
    trace.fact("referral_link", link);
}

// Messages start in lower case, to follow "Error: " on a terminal; a line of their own
// starts with a capital.
std::string as_sentence(std::string text) {
    // Only ASCII a to z is changed: "daemon stopped" becomes "Daemon stopped", while an empty text
    // or one starting with a digit, a capital or a multi-byte character passes through.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Why an exclusion would not be taken now: the daemon's reason, or why it did not answer.
std::optional<std::string> apps_refusal(const ZarnUiApp& app) {
    // No answer yet is not a refusal, so nothing is returned. A failed answer gives its error; a
    // successful one gives its own reason, which may be absent.
    if (!app.excluded) return std::nullopt;
    if (!*app.excluded) return app.excluded->error();
    return (*app.excluded)->unavailable;
}

void apps_outside_vpn(ZarnUiApp& app, FrameTrace& trace) {
    const std::optional<std::string> refusal = apps_refusal(app);
    if (refusal) {
        widgets::label(as_sentence(*refusal), palette::amber);
        trace.last_item("apps_refusal");
        space(6);
    }
    // Traced in both cases, as null when there is no refusal, so the fact is present in each frame
    // that draws this panel.
    trace.fact("apps_refusal", refusal ? nlohmann::json(*refusal) : nlohmann::json());

    widgets::strong_label("Running outside the VPN");
    nlohmann::json listed = nlohmann::json::array();
    // A named empty list for the reference below to bind to when there is no usable answer; it has
    // to outlive `apps`, which a temporary inside the expression would not make plain.
    const std::vector<ExcludedApp> none;
    const std::vector<ExcludedApp>& apps = app.excluded && *app.excluded ? (*app.excluded)->apps : none;
    if (apps.empty()) {
        // Before the first answer this reads "Checking..."; after a failed answer or an empty list
        // it reads "None".
        widgets::label(app.excluded ? "None" : "Checking...", palette::muted_text);
    } else {
        // Six lines show at once; more scroll.
        const float line = ImGui::GetTextLineHeightWithSpacing();
        // Two apps give two lines of height, nine give six. The list is not empty here, so the
        // height cannot be 0, which the toolkit would take as "fill the rest".
        const float height = line * static_cast<float>(std::min<std::size_t>(apps.size(), 6));
        ImGui::BeginChild("##excluded_apps", ImVec2(0, height));
        for (const ExcludedApp& excluded : apps) {
            widgets::label(excluded.name, palette::bright_text);
            ImGui::SameLine();
            const std::string pid = "PID " + std::to_string(excluded.pid);
            const float right = ImGui::GetContentRegionMax().x;
            // Same rule as in `row`: right-aligned, unless a long name has already passed that
            // point. The region is the child's, so a scroll bar narrows it.
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - ImGui::CalcTextSize(pid.c_str()).x));
            widgets::label(pid, palette::muted_text);
            // Each entry goes into the trace as a pair of name and process id, such as ["firefox",
            // 4242].
            listed.push_back({excluded.name, excluded.pid});
        }
        ImGui::EndChild();
    }
    trace.fact("excluded_apps", std::move(listed));
    separator(6);

    widgets::label("Command", palette::muted_text);
    // A tiny negative width stretches the field to the right edge; its "##" label is an id and
    // takes no room.
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::bright_text);
    // True only in the frame where Enter is pressed; the text itself is edited in place in
    // `app.launch_text`.
    const bool entered = ImGui::InputTextWithHint("##launch_command", "e.g. firefox --new-window", &app.launch_text,
                                                  ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopStyleColor();
    trace.last_item("apps_command");
    // The trace receives the length of the command, not its text.
    trace.fact("launch_text_length", app.launch_text.size());
    // Refused now is refused for the next app too: the button waits for the daemon.
    const bool can_launch = !refusal && !app.launching;
    trace.fact("apps_launch_enabled", can_launch);
    ImGui::BeginDisabled(!can_launch);
    const bool clicked = widgets::standard_button("Launch outside VPN");
    // Recorded straight after the button, because it refers to the item drawn last.
    trace.last_item("apps_launch");
    ImGui::EndDisabled();
    // Disabling covers the button but not the field above, where Enter still works, so the
    // condition is tested again here.
    if ((clicked || entered) && can_launch) app.launch_outside_vpn();
    if (app.launching) widgets::label("Starting...", palette::muted_text);
    if (app.launch_error) widgets::label(as_sentence(*app.launch_error), palette::red);
    trace.fact("launch_error", app.launch_error ? nlohmann::json(*app.launch_error) : nlohmann::json());
    space(4);
    plain("Apps already running stay in the tunnel until you restart them.");
}

// Newlines go between lines and not after the last: "a" and "b" give "a\nb", and an empty log
// gives an empty text.
std::string joined(const std::deque<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// The height the log lines take, wrapped at `width`, up to the area's limit: the area
// shrinks to fewer lines rather than leaving a blank block.
float log_height(const std::deque<std::string>& lines, float width) {
    // Measured with the font the lines are drawn in later; it is named here because it is not
    // pushed yet.
    ImFont* font = fonts::mono();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    float height = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i > 0) height += spacing;
        // Wrapping counts: with 16 points a line and a spacing of 4, a line wrapped once followed
        // by a short one takes 32 + 4 + 16 = 52.
        height += font->CalcTextSizeA(font->FontSize, FLT_MAX, width, line.data(), line.data() + line.size()).y;
        // Stops at the limit, so a long log is not measured to its end in every frame.
        if (height >= log_area_max_height) return log_area_max_height;
    }
    return height;
}

// The buttons come before the measuring, so a log cleared by a click already has height 0 in the
// same frame and its area is skipped.
void logs(ZarnUiApp& app, FrameTrace& trace) {
    if (widgets::standard_button("Load daemon")) app.load_daemon_logs();
    trace.last_item("logs_load");
    ImGui::SameLine();
    if (widgets::standard_button("Copy")) {
        // The flag is kept in `app` because a click lasts one frame while the "Copied" note has to
        // show in later ones.
        if (auto copied = copy_to_clipboard(joined(app.logs)); copied) app.logs_copied = true;
        else app.report_failed_action(copied.error());
    }
    trace.last_item("logs_copy");
    ImGui::SameLine();
    if (widgets::standard_button("Clear")) app.logs.clear();
    trace.last_item("logs_clear");
    if (app.logs_copied) widgets::label("Copied", palette::green);
    separator(6);

    const float height = log_height(app.logs, ImGui::GetContentRegionAvail().x);
    // An empty log has no area: a child of height 0 would fill the window instead.
    if (height <= 0) return;
    ImGui::BeginChild("##log_lines", ImVec2(0, height));
    // Pushed inside the child and popped before its end, so the font stack is balanced within the
    // same window.
    ImGui::PushFont(fonts::mono());
    for (const std::string& line : app.logs) widgets::label(line, palette::muted_text);
    ImGui::PopFont();
    ImGui::EndChild();
}

// The toolkit draws no window shadow: a borderless window without input, kept just
// behind the panel, holds one. Stacked rounded rectangles, each a little smaller and
// faint, stand in for the blur; where all overlap they add up to alpha 96.
ImGuiWindow* draw_shadow(const ImRect& panel) {
    const ImVec2 offset(10, 20);
    const float blur = 15;
    const int layers = 8;
    // Eight layers of opacity a leave (1 - a)^8 of the background visible; solving for 96 / 255
    // gives about 14.6, rounded to 15. Static, as the inputs are constants.
    static const int layer_alpha = static_cast<int>(std::lround(255 * (1 - std::pow(1 - 96.0 / 255, 1.0 / layers))));

    ImRect area(panel.Min + offset, panel.Max + offset);
    // The largest layer grows by 6.5625 on each side, so 8.5 leaves room for all of them.
    area.Expand(blur / 2 + 1);
    ImGui::SetNextWindowPos(area.Min);
    ImGui::SetNextWindowSize(area.GetSize());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##panel_shadow", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
    // The window has taken its padding and border during Begin, so both can be restored at once;
    // the count matches the two pushes.
    ImGui::PopStyleVar(2);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRectFullScreen();
    const float rounding = ImGui::GetStyle().WindowRounding;
    for (int i = 0; i < layers; ++i) {
        // Grows from +6.5625 for the first layer to -6.5625 for the last, in steps of 1.875,
        // centred on the panel's offset outline.
        const float grow = blur / 2 - blur * (static_cast<float>(i) + 0.5f) / layers;
        ImRect layer(panel.Min + offset, panel.Max + offset);
        layer.Expand(grow);
        // The corner radius follows the growth so the outlines stay parallel; it is held at 0 when
        // a shrunken layer would make it negative.
        draw->AddRectFilled(layer.Min, layer.Max, palette::rgb(0, 0, 0, layer_alpha), std::max(0.0f, rounding + grow));
    }
    draw->PopClipRect();
    // Taken before End, after which the current window is another one.
    ImGuiWindow* shadow = ImGui::GetCurrentWindow();
    ImGui::End();
    return shadow;
}

}  // namespace

// Draws the panel named by `app.open_panel`, if there is one, inside the current toolkit frame.
// The panel's window is begun, traced, filled by the function for its kind and ended; only then is
// a close request applied or the shadow drawn, since the shadow is a window of its own.
void draw_open_panel(ZarnUiApp& app) {
    FrameTrace& trace = FrameTrace::instance();
    // These two facts are recorded before the early return, so they are traced with no panel open
    // as well.
    trace.fact("logs_copied", app.logs_copied);
    trace.fact("log_lines", app.logs.size());
    if (!app.open_panel) {
        trace.fact("panel", nullptr);
        return;
    }
    // A copy, so the kind and its title remain usable after `open_panel` is reset.
    const PanelKind kind = *app.open_panel;
    const char* title = title_of(kind);

    // First opening: centred across the top. Later the window stays where it was left.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x / 2, viewport->WorkPos.y + 80),
                            ImGuiCond_FirstUseEver, ImVec2(0.5f, 0));
    // The width stays at 320 and the height follows the content, so lines that arrive
    // later (the journal, the diagnostics rows) grow the window instead of hiding.
    ImGui::SetNextWindowSize(ImVec2(panel_width, 0), ImGuiCond_Always);
    // The toolkit sets this to false when the close button is clicked. The contents are still
    // drawn in that frame, and the state changes after End.
    bool open = true;
    ImGui::Begin(title, &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Position and size as they stand in this frame; the shadow is later drawn from this same
    // rectangle.
    const ImRect frame(window->Pos, window->Pos + window->Size);
    trace.item("panel_window", frame.Min, frame.Max);
    // Where the toolkit puts the title bar's close button.
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImRect title_bar = window->TitleBarRect();
    const float button = ImGui::GetFontSize();
    // With a font size of 13 and a padding of 4, the button starts 21 points left of the right
    // edge and is 13 + 8 = 21 wide, so it ends exactly at the edge.
    const ImVec2 close_at(title_bar.Max.x - 2 * style.FramePadding.x - button, title_bar.Min.y);
    trace.item("panel_close", close_at, close_at + ImVec2(button, button) + style.FramePadding * 2);

    switch (kind) {
        case PanelKind::Diagnostics: diagnostics(app, trace); break;
        case PanelKind::TrustCenter: trust_center(trace); break;
        case PanelKind::InviteFriend: invite_friend(app, trace); break;
        case PanelKind::AppsOutsideVpn: apps_outside_vpn(app, trace); break;
        case PanelKind::Logs: logs(app, trace); break;
    }
    // An auto-sized window is hidden while the toolkit measures it for the first time; a shadow
    // then would appear alone and with the wrong size.
    const bool hidden = window->Hidden;
    ImGui::End();

    if (!open) {
        app.open_panel.reset();
    } else if (!hidden) {
        ImGuiWindow* shadow = draw_shadow(frame);
        // Repeated each frame, because a click can change the panel's place in the stack and the
        // shadow has to follow it.
        ImGui::BringWindowToDisplayBehind(shadow, window);
    }
    // Recorded after a close has been applied, so the frame of the click already reports null.
    trace.fact("panel", app.open_panel ? nlohmann::json(title) : nlohmann::json());
}

}  // namespace zarn::ui
