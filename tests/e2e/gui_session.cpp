/*
 * Runs zarn_ui on an Xvfb display of its own and lets a test act on it and see what it shows. The
 * display must be up before the UI starts, since its name goes into the UI's environment. Input
 * goes in through xdotool and Xlib; what comes out is read from the trace file of JSON frames,
 * which is parsed anew at each poll, and from screenshots. A click takes the item's box from the
 * latest frame, scrolls until it fits the window and then points at its centre. For both processes
 * a pid of -1 means that there is nothing to end.
 */
#include "gui_session.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/file_text.hpp"

// Last: Xlib's macros (None, Status, ...) would stand in the way of the headers above.
#include <X11/Xlib.h>

namespace zarn::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Safe to call twice, because the pid becomes -1 after the first call. The guard matters: kill
// with -1 would signal every process this user may signal. SIGKILL cannot be caught, so the wait
// that reaps the child comes to an end; it is repeated when a signal interrupts it.
void end_process(pid_t& pid) {
    if (pid < 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    pid = -1;
}

}  // namespace

fs::path zarn_ui_path() {
    // Another build's zarn_ui in its place (today's, to compare it with a baseline).
    const char* other = std::getenv("ZARN_E2E_ZARN_UI");
    // A variable that is set but empty counts as unset.
    return other && *other ? fs::path(other) : fs::path(ZARN_E2E_ZARN_UI);
}

fs::path artifact_dir() {
    fs::path dir = ZARN_E2E_ARTIFACTS;
    fs::create_directories(dir);
    return dir;
}

// A failure is reported to the test and leaves the name empty; nothing is thrown. The name is set
// only once Xvfb has reported its number, which is also the sign that clients can connect.
VirtualDisplay::VirtualDisplay() {
    // Xvfb picks a free display number itself and writes it to the descriptor we give.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close on exec. The duplicate at 3 does not inherit that flag, so
    // it is the one that Xvfb keeps, and it has to match the number given to -displayfd.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // With -noreset the server keeps its state when the last client disconnects, which matters
    // because the tools run on it are short-lived clients.
    const std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                                        "800x1000x24",   "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string path_variable = "PATH=/usr/bin:/bin";
    char* env[] = {const_cast<char*>(path_variable.c_str()), nullptr};
    const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // posix_spawn returns its error number and does not report through errno. The pid is
    // unspecified after a failure, so it is set back to -1 for the destructor.
    if (error != 0) {
        ::close(ready[0]);
        pid_ = -1;
        ADD_FAILURE() << "cannot start Xvfb: " << std::strerror(error);
        return;
    }
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    // The 20 seconds apply to each byte. "57\n" is read one byte at a time and gives the display
    // ":57". Our copy of the write end is already closed, so if Xvfb dies, read returns 0 at once
    // and the loop ends without waiting for the timeout.
    while (::poll(&wait, 1, 20000) > 0) {
        char c = 0;
        if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(ready[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not report its display";
        end_process(pid_);
        return;
    }
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { end_process(pid_); }

RunResult VirtualDisplay::x_command(std::vector<std::string> argv) const {
    return run(argv, {"PATH=/usr/bin:/bin", "DISPLAY=" + name_});
}

fs::path VirtualDisplay::screenshot(const std::string& name) const {
    const fs::path file = artifact_dir() / (name + ".png");
    // Takes the root window, so pixel positions count from the corner of the display. Positions in
    // the frame trace count from the UI's window; window_origin gives the difference.
    const RunResult result = x_command({"/usr/bin/import", "-window", "root", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return file;
}

bool Rgb::near(const Rgb& other, int tolerance) const {
    return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
           std::abs(b - other.b) <= tolerance;
}

std::ostream& operator<<(std::ostream& out, const Rgb& colour) {
    return out << "(" << colour.r << ", " << colour.g << ", " << colour.b << ")";
}

Rgb Screenshot::at(int x, int y) const {
    // Points outside the picture get a value that no pixel can have, so callers need no bounds
    // check of their own.
    if (x < 0 || y < 0 || x >= width || y >= height) return Rgb{-1, -1, -1};
    // Three bytes a pixel, row after row: in a picture 800 wide, (10, 2) starts at (2 * 800 + 10)
    // * 3 = 4830.
    const std::size_t offset =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    // Where char is signed, a full channel of 255 would come out as -1 without the cast.
    return Rgb{static_cast<unsigned char>(rgb[offset]), static_cast<unsigned char>(rgb[offset + 1]),
               static_cast<unsigned char>(rgb[offset + 2])};
}

bool Screenshot::contains(int x, int y, int w, int h, const Rgb& colour, int tolerance) const {
    for (int row = y; row < y + h; ++row)
        for (int column = x; column < x + w; ++column)
            if (at(column, row).near(colour, tolerance)) return true;
    return false;
}

Screenshot VirtualDisplay::capture(const std::string& name) const {
    const fs::path file = screenshot(name);
    Screenshot shot;
    const RunResult size = run({"/usr/bin/identify", "-format", "%w %h", file.string()}, {"PATH=/usr/bin:/bin"});
    std::istringstream(size.out) >> shot.width >> shot.height;
    // The raw output has no header, which is why the size is asked for separately. A picture of
    // 800 by 1000 must give 2,400,000 bytes.
    shot.rgb = run({"/usr/bin/convert", file.string(), "-depth", "8", "rgb:-"}, {"PATH=/usr/bin:/bin"}).out;
    EXPECT_EQ(shot.rgb.size(), static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3);
    return shot;
}

GuiProcess::GuiProcess(const VirtualDisplay& display, const TempDir& home, const fs::path& socket, Env extra)
    : display_(display), trace_(home / "frames.jsonl"), err_(home / "zarn_ui.stderr") {
    fs::create_directories(home / "config");
    Env env = clean_env({
        "DISPLAY=" + display.name(),
        "HOME=" + home.path().string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "ZARN_SOCKET_PATH=" + socket.string(),
        // Nothing listens there: the lookup fails at once, and never leaves this machine.
        "ZARN_PUBLIC_IP_URL=https://127.0.0.1:9/",
        "ZARN_UI_TRACE=" + trace_.string(),
        "LIBGL_ALWAYS_SOFTWARE=1",
    });
    // A variable given in `extra` replaces the default above.
    for (const std::string& setting : extra) {
        // The name keeps its '=', so "HOME=/x" replaces "HOME=" but leaves a longer name such as
        // "HOMEPAGE=" alone. Every extra setting must contain an '=', or the name is empty and
        // matches all the entries.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
        env.push_back(setting);
    }
    pid_ = spawn_logged({zarn_ui_path().string()}, env, home / "zarn_ui.stdout", err_);
}

GuiProcess::~GuiProcess() { end_process(pid_); }

bool GuiProcess::alive() {
    if (pid_ < 0) return false;
    // This wait also reaps the process, so the pid must be forgotten at once: the destructor would
    // otherwise signal a number the system may have given to another process.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string GuiProcess::stderr_text() const { return testing::read_file(err_); }

std::vector<Frame> GuiProcess::frames() const {
    std::vector<Frame> all;
    std::ifstream in(trace_);
    for (std::string line; std::getline(in, line);) {
        // The UI may be in the middle of writing the last line. Such a line fails to parse and is
        // left out; a later call reads it whole, at the same index.
        auto frame = Frame::parse(line, nullptr, false);
        if (!frame.is_discarded()) all.push_back(std::move(frame));
    }
    return all;
}

// Gives nothing both on timeout and when the UI has ended, but only the second is reported here; a
// timeout is left to the caller to judge.
std::optional<Frame> GuiProcess::wait_for(const std::function<bool(const Frame&)>& wanted,
                                          std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    // Only frames drawn from now on: what the screen showed before a click proves nothing.
    std::size_t seen = frames().size();
    while (Clock::now() < end) {
        const auto all = frames();
        // `seen` carries over between polls, so each frame is tested once. The frames are looked
        // at before the process is, so one drawn just before the UI ended still counts.
        for (; seen < all.size(); ++seen)
            if (wanted(all[seen])) return all[seen];
        if (!alive()) {
            ADD_FAILURE() << "zarn_ui ended; stderr: " << stderr_text();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::optional<Frame> GuiProcess::wait_for_fact(const std::string& name, const nlohmann::json& value,
                                               std::chrono::seconds deadline) {
    // A fact that is absent reads as null, so waiting for null also accepts a frame without it.
    return wait_for([&](const Frame& frame) { return frame["facts"].value(name, nlohmann::json()) == value; },
                    deadline);
}

std::pair<int, int> GuiProcess::window_origin() {
    const std::string info = display_.x_command({"/usr/bin/xwininfo", "-id", window_id()}).out;
    // stoi skips the spaces after the label and stops at the end of the number. A label that is
    // not found gives 0.
    const auto field = [&](const std::string& name) {
        const auto at = info.find(name);
        return at == std::string::npos ? 0 : std::stoi(info.substr(at + name.size()));
    };
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:")};
}

bool VirtualDisplay::unfocus() const {
    Display* x = XOpenDisplay(name_.c_str());
    if (!x) return false;
    // PointerRoot takes the keyboard focus away from the UI's window without giving it to another
    // client's.
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(x);  // flushes
    return true;
}

// Sends the message a window manager sends when its close button is pressed, so the UI decides for
// itself how to react. True means only that the message was sent.
bool GuiProcess::request_close() {
    const std::string id = window_id();
    if (id.empty()) return false;
    Display* x = XOpenDisplay(display_.name().c_str());
    if (!x) return false;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = std::stoul(id);
    message.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Format 32 says that the data is read as longs, which is what the two lines below fill in.
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, message.xclient.window, False, NoEventMask, &message) != 0;
    XCloseDisplay(x);  // flushes
    return sent;
}

std::string GuiProcess::map_state() {
    const std::string id = window_id();
    if (id.empty()) return "";
    const std::string info = display_.x_command({"/usr/bin/xwininfo", "-id", id}).out;
    const std::string field = "Map State: ";
    const auto at = info.find(field);
    if (at == std::string::npos) return "";
    const auto start = at + field.size();
    // "Map State: IsViewable" gives "IsViewable". An empty result means that there is no window or
    // no such line.
    return info.substr(start, info.find('\n', start) - start);
}

std::string GuiProcess::window_id() {
    // The search also finds windows that are not mapped, which map_state relies on. The anchors
    // keep out longer titles, and the first of several matches is taken.
    const RunResult found = display_.x_command({"/usr/bin/xdotool", "search", "--name", "^ZARN VPN$"});
    std::string id = found.out.substr(0, found.out.find('\n'));
    return id;
}

std::optional<std::array<double, 4>> GuiProcess::item_box(const std::string& item) const {
    const auto all = frames();
    if (all.empty() || !all.back()["items"].contains(item)) return std::nullopt;
    const auto& box = all.back()["items"][item];
    return std::array<double, 4>{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(),
                                 box[3].get<double>()};
}

std::optional<std::array<double, 4>> GuiProcess::scroll_into_view(const std::string& item) {
    const std::string window = window_id();
    // The screen is taller than the window: each wheel step moves the column, and the
    // next frames' trace says where the item went.
    for (int attempt = 0; attempt < 40; ++attempt) {
        const auto box = item_box(item);
        if (!box) {
            ADD_FAILURE() << "no item " << item << " on screen";
            return std::nullopt;
        }
        const double top = (*box)[1];
        const double bottom = top + (*box)[3];
        // The box is x, y, width and height, and must lie wholly inside the window. An item taller
        // than the window can never meet this and uses up all the attempts.
        if (top >= 0 && bottom <= window_height) return box;
        // X reports the wheel as buttons: 4 scrolls up, for an item above the window, and 5 down.
        const std::string wheel = top < 0 ? "4" : "5";
        std::vector<std::string> command = xdotool_point_at(window, 195, 430);
        command.insert(command.end(), {"click", "--repeat", "2", wheel});
        display_.x_command(command);
        int drawn = 0;
        // Waits for two new frames so that the next box is read after the scroll has been drawn.
        // If none come, the next attempt simply tries again.
        wait_for([&](const Frame&) { return ++drawn >= 2; }, std::chrono::seconds(5));
    }
    ADD_FAILURE() << "could not scroll " << item << " into view";
    return std::nullopt;
}

// The start of an xdotool chain: callers append what to do at that point, and it all runs in one
// process. --sync waits until the window has the focus, and x and y count from the window's
// corner.
std::vector<std::string> xdotool_point_at(const std::string& window, int x, int y) {
    return {"/usr/bin/xdotool", "windowfocus", "--sync",          window,           "mousemove",
            "--window",         window,        std::to_string(x), std::to_string(y)};
}

bool GuiProcess::point_at(const std::string& item, bool press) {
    const auto box = scroll_into_view(item);
    if (!box) return false;
    const std::string window = window_id();
    // A box of {20, 100, 350, 48} puts the pointer at (195, 124), its centre.
    std::vector<std::string> command = xdotool_point_at(window, static_cast<int>((*box)[0] + (*box)[2] / 2),
                                                        static_cast<int>((*box)[1] + (*box)[3] / 2));
    // The pause comes after the move and before any click, so the UI has time to notice the
    // pointer over the item.
    command.insert(command.end(), {"sleep", "0.2"});
    if (press) command.insert(command.end(), {"click", "1"});
    const RunResult moved = display_.x_command(command);
    EXPECT_EQ(moved.status, 0) << moved.err;
    return moved.status == 0;
}

bool GuiProcess::click(const std::string& item) { return point_at(item, true); }

bool GuiProcess::hover(const std::string& item) { return point_at(item, false); }

}  // namespace zarn::e2e
