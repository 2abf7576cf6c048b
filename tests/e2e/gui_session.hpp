#pragma once
// The GUI as a user meets it: a virtual X display (Xvfb, OpenGL by Mesa's software
// renderer), the real zarn_ui on it, its frame trace to find items and read what the
// screen shows, and xdotool for clicks.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "harness.hpp"

namespace zarn::e2e {

// The zarn_ui under test: this build's, or the one ZARN_E2E_ZARN_UI names.
fs::path zarn_ui_path();

// The window's height, as the GUI opens it.
inline constexpr double window_height = 860;
// Where screenshots are kept after the run.
fs::path artifact_dir();

// A colour read off the screen.
struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    bool near(const Rgb& other, int tolerance) const;
};
std::ostream& operator<<(std::ostream& out, const Rgb& colour);

// The whole screen as it was captured: 8-bit RGB, row by row.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::string rgb;
    Rgb at(int x, int y) const;
    // Whether any pixel of the rectangle is within `tolerance` of `colour` (for text,
    // whose edges are blended: somewhere inside a glyph the colour stands pure).
    bool contains(int x, int y, int w, int h, const Rgb& colour, int tolerance) const;
};

// An Xvfb server on a free display number, ended at the end.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool started() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"

    // Runs an X client (xdotool, xwininfo, import...) against this display.
    RunResult x_command(std::vector<std::string> argv) const;
    // Gives the input focus to no window (GLFW takes it when its window opens, and no window
    // manager here ever moves it): as when the user works in another window.
    bool unfocus() const;
    // Saves the whole screen as artifact_dir()/<name>.png.
    fs::path screenshot(const std::string& name) const;
    // The same, read back for its pixels.
    Screenshot capture(const std::string& name) const;

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The start of an xdotool command that puts the pointer at (x, y) in `window`. The window
// is given the input focus first: it takes the pointer only while it has the focus, which
// no window manager gives it here. Callers append what the pointer does there.
std::vector<std::string> xdotool_point_at(const std::string& window, int x, int y);

// One frame of the GUI's trace.
using Frame = nlohmann::json;

// zarn_ui running on a display, with its settings in `home` and the daemon socket given;
// `extra` adds environment variables or replaces the defaults.
class GuiProcess {
public:
    GuiProcess(const VirtualDisplay& display, const TempDir& home, const fs::path& socket, Env extra = {});
    ~GuiProcess();
    GuiProcess(const GuiProcess&) = delete;
    GuiProcess& operator=(const GuiProcess&) = delete;

    bool alive();
    std::string stderr_text() const;

    // Every frame traced so far.
    std::vector<Frame> frames() const;
    // Waits until a frame drawn from now on satisfies `wanted` and returns it; nothing after the deadline
    // (an upper bound against a hang, never a speed check).
    std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& wanted,
                                  std::chrono::seconds deadline = std::chrono::seconds(20));
    // Waits for a frame whose fact `name` equals `value`.
    std::optional<Frame> wait_for_fact(const std::string& name, const nlohmann::json& value,
                                       std::chrono::seconds deadline = std::chrono::seconds(20));

    // The X window id of "ZARN VPN" ("" when there is none).
    std::string window_id();
    // Moves the pointer to the centre of the traced item, after wheeling it into view
    // when it lies outside the window, and clicks the primary button.
    bool click(const std::string& item);
    // Moves the pointer over the item (wheeled into view) without clicking.
    bool hover(const std::string& item);
    // Wheels the item into view; its rectangle then.
    std::optional<std::array<double, 4>> scroll_into_view(const std::string& item);
    // The item's rectangle (x, y, width, height) in the last frame.
    std::optional<std::array<double, 4>> item_box(const std::string& item) const;

    // Where the window's top-left corner is on the screen.
    std::pair<int, int> window_origin();
    // Asks the window to close as a window manager does for its close button
    // (a WM_DELETE_WINDOW message); false when it could not be sent.
    bool request_close();
    // The window's map state as xwininfo says it: "IsViewable", "IsUnMapped" ("" without one).
    std::string map_state();

    const fs::path& trace_path() const { return trace_; }
    pid_t pid() const { return pid_; }

private:
    bool point_at(const std::string& item, bool press);

    const VirtualDisplay& display_;
    fs::path trace_;
    fs::path err_;
    pid_t pid_ = -1;
};

}  // namespace zarn::e2e
