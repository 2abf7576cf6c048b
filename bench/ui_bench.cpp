// What the GUI costs on a desktop, measured through the real window on a virtual display
// against a real zarnd: CPU time per second while disconnected (a frame every 400 ms),
// against a second GUI in the same seconds that polls the same daemon through a relay
// refusing the watch; while connected (a frame each time the ticker moves), against a
// third GUI in the same seconds that draws every changed frame whole (its baseline, as
// the GUI drew before it kept its image between frames); connected and iconified; the
// longest frame while the daemon is prompt against the longest while every reply takes
// 5 s; and the full screen with its route list open on 200 servers. Goals: idle at most
// 1% of a core, connected at most 5%, iconified at most 0.2%, no frame over 50 ms with
// the slow daemon, a median frame under 4 ms with the long list. Exit status 1 when a
// goal is missed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "e2e/connection_fixture.hpp"
#include "e2e/gui_session.hpp"
#include "e2e/request_relay.hpp"
#include "e2e/window_manager_stand_in.hpp"
#include "support/loopback_sockets.hpp"

namespace {

using namespace zarn::e2e;
using Clock = std::chrono::steady_clock;

// CPU time of a process's threads, in seconds: the scheduler's nanoseconds on the CPU
// (/proc/<pid>/task/*/schedstat), where utime and stime would count whole clock ticks,
// too coarse for an idle window that uses a few dozen milliseconds. The GUI's threads
// live as long as it does, so no thread's time leaves the sum during a window.
double cpu_seconds(pid_t pid) {
    double nanoseconds = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu) nanoseconds += on_cpu;
    }
    return nanoseconds / 1e9;
}

// Percent of one core each process used over the same `seconds`.
std::vector<double> cpu_percent(const std::vector<pid_t>& pids, int seconds) {
    std::vector<double> before;
    for (pid_t pid : pids) before.push_back(cpu_seconds(pid));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<double> percent;
    for (std::size_t i = 0; i < pids.size(); ++i)
        percent.push_back((cpu_seconds(pids[i]) - before[i]) * 100.0 / seconds);
    return percent;
}

double cpu_percent(pid_t pid, int seconds) { return cpu_percent(std::vector<pid_t>{pid}, seconds).front(); }

struct FrameFigures {
    double longest_ms = 0;
    double median_ms = 0;
    double longest_gap_ms = 0;
    std::size_t frames = 0;
};

FrameFigures frames_since(const GuiProcess& gui, std::size_t from) {
    const auto all = gui.frames();
    FrameFigures figures;
    std::vector<double> durations;
    for (std::size_t i = from; i < all.size(); ++i) {
        durations.push_back(all[i]["ms"].get<double>());
        figures.longest_ms = std::max(figures.longest_ms, all[i]["ms"].get<double>());
        if (i > from)
            figures.longest_gap_ms = std::max(figures.longest_gap_ms,
                                              all[i]["start_ms"].get<double>() - all[i - 1]["start_ms"].get<double>());
    }
    figures.frames = all.size() - std::min(all.size(), from);
    if (!durations.empty()) {
        std::ranges::nth_element(durations, durations.begin() + static_cast<std::ptrdiff_t>(durations.size() / 2));
        figures.median_ms = durations[durations.size() / 2];
    }
    return figures;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "ui_bench: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main() {
    constexpr int window_seconds = 10;
    VirtualDisplay display;
    if (!display.started()) return fail("no virtual display");

    // A real daemon with one server that answers its probe, and the stand-in client.
    TempDir dir;
    auto listener = zarn::testing::listen_on_loopback();
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "record");
    std::ofstream(dir / "state" / "servers.json")
        << servers_file({server("Helsinki", "fi.example", "127.0.0.1:" + std::to_string(listener.port))}, 0).dump(2);
    Daemon daemon;
    const fs::path socket = dir / "zarnd.sock";
    if (!daemon.start({zarnd_path().string(), "--state-dir", (dir / "state").string(), "--socket", socket.string(),
                       "--trusttunnel", stand_in_client.string()},
                      clean_env({"ZARN_STAND_IN_RECORD_DIR=" + (dir / "record").string()}), socket, dir.path()))
        return fail("zarnd did not start");

    // The daemon runs in the machine's own network: its connect must not ask for the
    // kill switch, which the GUI's settings do by default.
    TempDir home;
    fs::create_directories(home / "config" / "zarn-linux");
    std::ofstream(home / "config" / "zarn-linux" / "ui-settings.json") << R"({"kill_switch":false})";
    GuiProcess gui(display, home, socket);
    // The same daemon as a daemon from before the watch stream: the GUI polls it.
    TempDir polling_home;
    auto relay = std::make_unique<RequestRelay>(dir / "relay.sock", socket, RequestRelay::Watch::refused);
    // Each GUI on a display of its own: one window over another would not draw at all.
    VirtualDisplay polling_display;
    VirtualDisplay whole_display;
    auto polling_gui = std::make_unique<GuiProcess>(polling_display, polling_home, relay->path());
    // The baseline for drawing: every changed frame drawn whole.
    TempDir whole_home;
    fs::create_directories(whole_home / "config" / "zarn-linux");
    std::ofstream(whole_home / "config" / "zarn-linux" / "ui-settings.json") << R"({"kill_switch":false})";
    auto whole_gui = std::make_unique<GuiProcess>(whole_display, whole_home, socket, Env{"ZARN_UI_WHOLE_FRAMES=1"});
    if (!gui.wait_for_fact("view", "Disconnected") || !polling_gui->wait_for_fact("view", "Disconnected"))
        return fail("the GUI did not show the daemon's state");
    if (!whole_gui->wait_for_fact("view", "Disconnected"))
        return fail("the baseline GUI did not show the daemon's state: " + whole_gui->stderr_text());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past start-up work

    std::size_t mark = gui.frames().size();
    const std::size_t polling_mark = polling_gui->frames().size();
    const std::size_t polls_before = relay->count("status");
    const auto three = cpu_percent({gui.pid(), polling_gui->pid(), whole_gui->pid()}, window_seconds);
    const double idle = three[0];
    const double idle_polling = three[1];
    const double idle_whole = three[2];
    const FrameFigures prompt = frames_since(gui, mark);
    const FrameFigures polling_frames = frames_since(*polling_gui, polling_mark);
    const std::size_t polls = relay->count("status") - polls_before;
    // Gone before the connect: it would follow the tunnel too, and draw every 16 ms.
    polling_gui.reset();
    relay.reset();

    if (!gui.click("connect_button") || !gui.wait_for_fact("view", "Connected")) return fail("the GUI did not connect");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!whole_gui->wait_for_fact("view", "Connected")) return fail("the baseline GUI did not show the connection");
    mark = gui.frames().size();
    const auto both = cpu_percent({gui.pid(), whole_gui->pid()}, window_seconds);
    const double connected = both[0];
    const double connected_whole = both[1];
    const FrameFigures active = frames_since(gui, mark);
    whole_gui.reset();

    // Connected, iconified (the test is the window manager here).
    WindowManagerStandIn manager(display.name());
    if (!manager.iconify(gui.window_id())) return fail("the window could not be iconified");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    mark = gui.frames().size();
    const double iconified = cpu_percent(gui.pid(), window_seconds);
    const std::size_t iconified_frames = gui.frames().size() - mark;
    manager.restore(gui.window_id());

    // The full screen with the route list open on 200 servers, disconnected.
    TempDir long_dir;
    fs::create_directories(long_dir / "state");
    std::vector<nlohmann::json> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(server(fmt::format("Server {} {}", i, i % 3 == 0 ? "nl1" : "finland"),
                              i % 2 ? "vpn.zarn.example" : fmt::format("host{}.example", i), "127.0.0.1:9"));
    std::ofstream(long_dir / "state" / "servers.json") << servers_file(many, 0).dump(2);
    Daemon long_daemon;
    const fs::path long_socket = long_dir / "zarnd.sock";
    if (!long_daemon.start({zarnd_path().string(), "--state-dir", (long_dir / "state").string(), "--socket",
                            long_socket.string(), "--trusttunnel", "/nonexistent"},
                           clean_env(), long_socket, long_dir.path()))
        return fail("the second zarnd did not start");
    TempDir long_home;
    VirtualDisplay long_display;
    GuiProcess long_gui(long_display, long_home, long_socket);
    if (!long_gui.wait_for_fact("view", "Disconnected") || !long_gui.click("location_row") ||
        !long_gui.wait_for([](const Frame& f) { return f["facts"].value("route_rows", 0) == 200; }))
        return fail("the route list did not open on 200 servers");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    mark = long_gui.frames().size();
    const double long_idle = cpu_percent(long_gui.pid(), window_seconds);
    const FrameFigures long_list = frames_since(long_gui, mark);

    // Every reply of this daemon takes 5 s; the connect click starts a sequence of them.
    TempDir slow_dir;
    const fs::path slow_socket = slow_dir / "slow.sock";
    StandInServer slow(slow_socket, status_line(unix_seconds()));
    TempDir slow_home;
    VirtualDisplay slow_display;
    GuiProcess slow_gui(slow_display, slow_home, slow_socket);
    if (!slow_gui.wait_for_fact("view", "Disconnected")) return fail("the GUI did not reach the slow daemon");
    slow.delay_replies(std::chrono::seconds(5));
    mark = slow_gui.frames().size();
    if (!slow_gui.click("connect_button") || !slow_gui.wait_for_fact("connect_label", "WAIT"))
        return fail("the connect click did not show WAIT");
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const FrameFigures delayed = frames_since(slow_gui, mark);

    fmt::print("zarn_ui under Xvfb (Mesa software OpenGL), {} s windows\n", window_seconds);
    fmt::print(
        "  CPU, disconnected (400 ms repaint): {:6.2f}% of a core   goal <= 1% (baseline drawing whole: {:.2f}%)\n",
        idle, idle_whole);
    fmt::print(
        "  CPU, disconnected, polling instead: {:6.2f}% of a core   (baseline, same seconds: {} frames, {} status "
        "requests; {} frames watching)\n",
        idle_polling, polling_frames.frames, polls, prompt.frames);
    fmt::print(
        "  CPU, connected (19 frames/s):       {:6.2f}% of a core   goal <= 5% (baseline drawing whole: {:.2f}%)\n",
        connected, connected_whole);
    fmt::print("  CPU, connected and iconified:       {:6.2f}% of a core   goal <= 0.2% ({} frames)\n", iconified,
               iconified_frames);
    fmt::print("  frames: {} idle, {} connected\n", prompt.frames, active.frames);
    fmt::print("  longest frame, prompt daemon:       {:6.2f} ms (baseline)\n",
               std::max(prompt.longest_ms, active.longest_ms));
    fmt::print("  longest frame, 5 s daemon replies:  {:6.2f} ms   goal < 50 ms\n", delayed.longest_ms);
    fmt::print("  longest gap between frames then:    {:6.2f} ms over {} frames\n", delayed.longest_gap_ms,
               delayed.frames);
    fmt::print(
        "  route list open on 200 servers: median frame {:5.2f} ms (goal < 4 ms), longest {:5.2f} ms, "
        "CPU {:5.2f}% of a core over {} frames\n",
        long_list.median_ms, long_list.longest_ms, long_idle, long_list.frames);
    fmt::print("  median frame, main screen without the list: {:5.2f} ms (baseline)\n", prompt.median_ms);
    bool met = true;
    const auto goal = [&](bool reached, const char* what) {
        if (!reached) fmt::print("GOAL MISSED: {}\n", what);
        met = met && reached;
    };
    goal(idle <= 1.0, "idle CPU at most 1% of a core");
    goal(connected <= 5.0, "connected CPU at most 5% of a core");
    goal(iconified <= 0.2 && iconified_frames == 0, "iconified: no frame, CPU at most 0.2% of a core");
    goal(delayed.longest_ms < 50.0, "no frame over 50 ms while the daemon is slow");
    goal(long_list.median_ms < 4.0, "median frame under 4 ms with the route list open on 200 servers");
    goal(long_idle <= 1.0, "idle CPU at most 1% with the route list open");
    if (met) fmt::print("goals met\n");
    return met ? 0 : 1;
}
