// zarn_ui in a real window on a virtual display, against a real zarnd with the stand-in
// tunnel client, driven by clicks as a user would. The GUI's frame trace says where
// items are and what the screen shows.

#include <algorithm>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "connection_fixture.hpp"
#include "gui_session.hpp"
#include "request_relay.hpp"
#include "support/https_stand_in.hpp"
#include "support/loopback_sockets.hpp"
#include "ui/gateways/status_watch.hpp"
#include "ui/state/app.hpp"

namespace zarn::e2e {
namespace {

using nlohmann::json;

class GuiWindow : public Connection {
protected:
    void SetUp() override { ASSERT_TRUE(display_.started()); }

    GuiProcess& open_gui(Env extra = {}) {
        gui_ = std::make_unique<GuiProcess>(display_, home_, socket_, std::move(extra));
        return *gui_;
    }

    // The daemon here runs in the machine's own network: its connects must not ask for
    // the kill switch, which the GUI's settings do by default.
    void without_kill_switch() {
        fs::create_directories(home_ / "config" / "zarn-linux");
        std::ofstream(home_ / "config" / "zarn-linux" / "ui-settings.json") << R"({"kill_switch":false})";
    }

    VirtualDisplay display_;
    TempDir home_;
    std::unique_ptr<GuiProcess> gui_;
};

TEST_F(GuiWindow, WithoutAUsableDisplayItSaysWhyAndExits1) {
    struct Case {
        const char* display;
        const char* said;
    };
    for (const Case& c : {Case{nullptr, "DISPLAY"}, Case{":4242", ":4242"}}) {
        Env env = clean_env({"HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                             "ZARN_SOCKET_PATH=" + socket_.string(), "ZARN_PUBLIC_IP_URL=https://127.0.0.1:9/"});
        if (c.display) env.push_back(std::string("DISPLAY=") + c.display);
        const RunResult result = run({zarn_ui_path().string()}, env);
        EXPECT_EQ(result.status, 1) << (c.display ? c.display : "no DISPLAY");
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n"));
    }
}

TEST_F(GuiWindow, WithoutItsFontsItSaysWhichAndWhereAndExits1) {
    TempDir empty;
    const RunResult result =
        run({zarn_ui_path().string()},
            clean_env({"DISPLAY=" + display_.name(), "HOME=" + home_.path().string(),
                       "XDG_CONFIG_HOME=" + (home_ / "config").string(), "ZARN_SOCKET_PATH=" + socket_.string(),
                       "ZARN_PUBLIC_IP_URL=https://127.0.0.1:9/", "ZARN_FONT_DIR=" + empty.path().string()}));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: font DejaVuSans.ttf not found in " + empty.path().string()))
        << result.err;
}

TEST_F(GuiWindow, OpensItsTitledWindowAndShowsTheDaemonsState) {
    store(servers_file({server("Helsinki", "fi.example", "127.0.0.1:9")}, 0));
    start();
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for([](const Frame& f) {
        return f["facts"].value("view", "") == "Disconnected" && f["facts"].value("location", "") == "ZARN route";
    })) << gui.stderr_text();

    const std::string window = gui.window_id();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(display_.x_command({"/usr/bin/xdotool", "getwindowname", window}).out, "ZARN VPN\n");
    const std::string info = display_.x_command({"/usr/bin/xwininfo", "-id", window}).out;
    EXPECT_NE(info.find("Width: 390\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 860\n"), std::string::npos) << info;
    // The first start leaves the settings with a referral code.
    // Saved off the thread that draws: on the disk a moment after the first frames.
    json settings;
    ASSERT_TRUE(gui.wait_for([&](const Frame&) {
        settings = json::parse(read_file(home_ / "config" / "zarn-linux" / "ui-settings.json"), nullptr, false);
        return settings.is_object();
    }));
    EXPECT_TRUE(settings["referral_code"].get<std::string>().starts_with("linux-"));
    display_.screenshot("main_disconnected");
}

TEST_F(GuiWindow, ClicksConnectAndDisconnectThroughTheDaemon) {
    auto listener = testing::listen_on_loopback();
    const std::string address = "127.0.0.1:" + std::to_string(listener.port);
    store(servers_file({server("Helsinki", "fi.example", address)}, 0));
    start();
    without_kill_switch();
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();

    ASSERT_TRUE(gui.click("connect_button"));
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected")) << daemon_.stderr_text();
    EXPECT_EQ(starts_when(1).size(), 1u);
    EXPECT_EQ(status()["state"], "connected");
    ASSERT_TRUE(gui.wait_for_fact("connect_label", "DISCONNECT"));
    display_.screenshot("main_connected");

    ASSERT_TRUE(gui.click("connect_button"));
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected"));
    EXPECT_EQ(status()["state"], "disconnected");
    EXPECT_FALSE(fs::exists(state_ / "config.toml"));
    EXPECT_TRUE(gui.alive());
}

TEST_F(GuiWindow, SurvivesTheDaemonGoingAwayAndComingBack) {
    GuiProcess& gui = open_gui();
    const std::string unreachable = "zarnd is not reachable at " + socket_.string();
    // No daemon at first: no status at all is an error.
    ASSERT_TRUE(gui.wait_for([&](const Frame& f) {
        return f["facts"].value("view", "") == "Error" && f["facts"].value("error", json()) == unreachable;
    })) << gui.stderr_text();

    start();
    ASSERT_TRUE(gui.wait_for([](const Frame& f) {
        return f["facts"].value("view", "") == "Disconnected" && f["facts"]["error"].is_null();
    }));

    daemon_.kill();
    // The last status stays on screen, with the reason it is not fresh.
    ASSERT_TRUE(gui.wait_for_fact("error", unreachable));
    EXPECT_EQ(gui.frames().back()["facts"]["view"], "Disconnected");

    start();
    ASSERT_TRUE(gui.wait_for_fact("error", json()));
    EXPECT_TRUE(gui.alive());
}

// While the watch is up, the daemon's changes reach the screen by themselves, whoever
// made them: the GUI, behind a relay that counts what it asks for, sends no "status".
TEST_F(GuiWindow, ShowsChangesMadeElsewhereWithoutAskingForTheStatus) {
    auto listener = testing::listen_on_loopback();
    store(servers_file({server("Helsinki", "fi.example", "127.0.0.1:" + std::to_string(listener.port)),
                        server("Netherlands 3", "nl3.example", "127.0.0.1:9")},
                       0));
    start();
    RequestRelay relay(dir_ / "relay.sock", socket_);
    GuiProcess& gui = open_gui({"ZARN_SOCKET_PATH=" + relay.path().string()});
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    ASSERT_TRUE(gui.wait_for([&](const Frame&) { return relay.count("watch") == 1; }));
    // A poll that set out before the first line came is over well within an interval.
    std::this_thread::sleep_for(ui::poll_interval);
    const auto counted_from = Clock::now();
    const std::size_t polls = relay.count("status");

    ASSERT_EQ(connect()["type"], "status");
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected"));
    const RunResult stopped = run(zarnctl({"--socket", socket_.string(), "disconnect"}), clean_env());
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected"));
    // A change of the stored list brings the list again.
    const RunResult selected = run(zarnctl({"--socket", socket_.string(), "select", "1"}), clean_env());
    ASSERT_EQ(selected.status, 0) << selected.err;
    ASSERT_TRUE(gui.wait_for_fact("location", "Netherlands 3"));

    // Long enough for two polls, had there been any.
    std::this_thread::sleep_until(counted_from + 2 * ui::poll_interval + std::chrono::milliseconds(500));
    EXPECT_EQ(relay.count("status"), polls);
    EXPECT_EQ(relay.count("watch"), 1u);
}

// A daemon from before the watch closes it without a word: the GUI asks for the status
// every 2 s as it always did, shows what it hears, and asks to watch only now and then.
TEST_F(GuiWindow, PollsADaemonWithoutTheWatch) {
    auto listener = testing::listen_on_loopback();
    store(servers_file({server("Helsinki", "fi.example", "127.0.0.1:" + std::to_string(listener.port))}, 0));
    start();
    RequestRelay relay(dir_ / "relay.sock", socket_, RequestRelay::Watch::refused);
    const auto opened = Clock::now();
    GuiProcess& gui = open_gui({"ZARN_SOCKET_PATH=" + relay.path().string()});
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();

    ASSERT_EQ(connect()["type"], "status");
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected"));
    const std::size_t polls = relay.count("status");
    ASSERT_TRUE(gui.wait_for([&](const Frame&) { return relay.count("status") >= polls + 2; }));
    EXPECT_TRUE(gui.frames().back()["facts"]["error"].is_null()) << gui.frames().back()["facts"]["error"];
    EXPECT_GE(relay.count("watch"), 1u);
    EXPECT_LE(relay.count("watch"), 1 + (Clock::now() - opened) / ui::StatusWatch::unsupported_retry);
}

TEST_F(GuiWindow, ShowsThePublicIpAndAsksForItEvery12SecondsAtMost) {
    ThrowawayCa ca(dir_.path(), "echo-ca");
    HttpsStandIn echo(dir_.path(), "echo", ca.issue("echo", "IP:127.0.0.1"));
    echo.set_routes({{"/", {{"body", "203.0.113.5\n"}}}});
    start();
    GuiProcess& gui = open_gui({"ZARN_PUBLIC_IP_URL=" + echo.url("/"), "SSL_CERT_FILE=" + ca.certificate().string()});
    ASSERT_TRUE(gui.wait_for_fact("public_ip", "203.0.113.5")) << gui.stderr_text();
    const auto first_seen = Clock::now();

    // Every command refreshes everything, but not the public IP before its time.
    ASSERT_TRUE(gui.click("location_row"));
    ASSERT_TRUE(gui.wait_for_fact("routes_open", true));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(gui.click("sync_button"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(echo.requests().size(), 1u);

    ASSERT_TRUE(gui.wait_for([&](const Frame&) { return echo.requests().size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_GE(Clock::now() - first_seen, std::chrono::seconds(11));  // 12 s after the first ended, less our polling
}

TEST_F(GuiWindow, AFailedCommandsReasonStaysOnTheErrorLineThroughTheRefreshes) {
    start();
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    ASSERT_TRUE(gui.click("import_field"));
    ASSERT_TRUE(display_.x_command({"/usr/bin/xdotool", "type", "--delay", "20", "tt://not-a-link"}).status == 0);
    ASSERT_TRUE(gui.wait_for_fact("import_text_length", 15));
    ASSERT_TRUE(gui.click("import_button"));
    const auto failed = gui.wait_for([](const Frame& f) { return !f["facts"]["error"].is_null(); });
    ASSERT_TRUE(failed);
    const json reason = (*failed)["facts"]["error"];
    // The field is emptied even though the import failed.
    EXPECT_EQ((*failed)["facts"]["import_text_length"], 0);
    // Two periodic status refreshes later, the reason is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(gui.frames().back()["facts"]["error"], reason);
}

TEST_F(GuiWindow, AutoConnectsOnceWithTheStoredModeAndProtocol) {
    fs::create_directories(home_ / "config" / "zarn-linux");
    std::ofstream(home_ / "config" / "zarn-linux" / "ui-settings.json")
        << R"({"auto_connect": true, "route_mode": "Stable", "protocol": "QUIC"})";
    StandInServer daemon(socket_, status_line(unix_seconds()));
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for([](const Frame& f) {
        return f["facts"].value("busy", true) == false && f["facts"].value("view", "") == "Disconnected";
    }));
    // Let the connect sequence and a periodic refresh or two go by.
    ASSERT_TRUE(gui.wait_for([&](const Frame&) {
        const auto lines = daemon.received();
        return std::ranges::count_if(lines, [](const std::string& l) { return l.contains("\"connect\""); }) >= 1 &&
               lines.size() >= 8;
    }));
    std::vector<json> connects;
    for (const std::string& line : daemon.finish())
        if (auto request = json::parse(line); request["type"] == "connect") connects.push_back(request);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["mode"], "stable");
    EXPECT_EQ(connects[0]["options"]["protocol"], "quic");
}

TEST_F(GuiWindow, NeverFreezesWhileTheDaemonTakesFiveSecondsToAnswer) {
    StandInServer daemon(socket_, status_line(unix_seconds()));
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    daemon.delay_replies(std::chrono::seconds(5));
    const auto slow_from = gui.frames().size();

    ASSERT_TRUE(gui.click("connect_button"));
    ASSERT_TRUE(gui.wait_for_fact("connect_label", "WAIT"));
    // A second click while the first sequence runs is ignored.
    ASSERT_TRUE(gui.click("connect_button"));
    // The sequence ends when its last result is applied: the connect and its refresh.
    ASSERT_TRUE(
        gui.wait_for([](const Frame& f) { return f["facts"].value("busy", true) == false; }, std::chrono::seconds(90)));

    const auto frames = gui.frames();
    ASSERT_GT(frames.size(), slow_from + 10);
    double longest_frame = 0;
    double longest_gap = 0;
    for (std::size_t i = slow_from; i < frames.size(); ++i) {
        longest_frame = std::max(longest_frame, frames[i]["ms"].get<double>());
        if (i > slow_from)
            longest_gap =
                std::max(longest_gap, frames[i]["start_ms"].get<double>() - frames[i - 1]["start_ms"].get<double>());
    }
    // A frame that waited on the daemon would take 5 s; these bounds only leave room for
    // a loaded machine.
    EXPECT_LT(longest_frame, 1000) << "a frame waited";
    EXPECT_LT(longest_gap, 1500) << "the window stopped drawing";

    const auto lines = daemon.finish();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.contains("\"connect\""); }), 1);
}

// Resizing, on the path that shows only what changed (Mesa's software renderer on Xvfb
// has GLX_MESA_copy_sub_buffer): the renderer learns the new size only at a swap, and a
// copy sized for the window it does not know is refused by the X server, which used to
// end the GUI.
class GuiWindowResize : public GuiWindow {
protected:
    // Resizes the window through each size in turn, `apart` between them, and waits until
    // two frames have been drawn at the last.
    static bool resize(GuiProcess& gui, const VirtualDisplay& display, const std::vector<std::pair<int, int>>& sizes,
                       std::chrono::milliseconds apart = std::chrono::milliseconds(0)) {
        const std::string window = gui.window_id();
        std::vector<std::string> command{"/usr/bin/xdotool"};
        for (const auto& [width, height] : sizes) {
            if (command.size() > 1 && apart.count() > 0)
                command.insert(command.end(), {"sleep", std::to_string(apart.count() / 1000.0)});
            command.insert(command.end(), {"windowsize", window, std::to_string(width), std::to_string(height)});
        }
        if (display.x_command(command).status != 0) return false;
        int drawn = 0;
        return gui.wait_for([&](const Frame&) { return ++drawn >= 2; }).has_value();
    }

    // The share of the window's pixels (its top-left `width` x `height`) that differ
    // between two screens by more than a blend's rounding, but for the box `moving` (the
    // ticker, whose text scrolls with the clock).
    static double differing(const Screenshot& one, const Screenshot& other, int width, int height,
                            const std::array<double, 4>& moving) {
        const auto still = [&](int x, int y) {
            return x < moving[0] || x >= moving[0] + moving[2] || y < moving[1] || y >= moving[1] + moving[3];
        };
        int count = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (still(x, y) && !one.at(x, y).near(other.at(x, y), 24)) ++count;
        return static_cast<double>(count) / (width * height);
    }
};

TEST_F(GuiWindowResize, LivesThroughEveryGrowth) {
    start();
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    for (const auto& size : std::vector<std::pair<int, int>>{{391, 860}, {800, 890}, {1000, 600}}) {
        const std::string where = std::to_string(size.first) + "x" + std::to_string(size.second);
        ASSERT_TRUE(resize(gui, display_, {size})) << where << ": " << gui.stderr_text();
        EXPECT_TRUE(gui.alive()) << where << ": " << gui.stderr_text();
    }
    EXPECT_EQ(gui.stderr_text().find("X Error"), std::string::npos) << gui.stderr_text();
}

// After a shrink, and after a drag through 20 sizes 10 ms apart, the window shows what a
// window drawing every frame whole and swapping shows after the same resizes.
TEST_F(GuiWindowResize, ShowsWhatAWholeFramesWindowShowsAfterAShrinkOrADrag) {
    std::vector<std::pair<int, int>> drag;
    for (int i = 0; i < 20; ++i) drag.emplace_back(360 + (i * 37) % 300, 620 + (i * 53) % 300);
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> sizes;
        std::chrono::milliseconds apart;
    };
    start();
    for (const Case& c : {Case{"shrink", {{360, 620}}, std::chrono::milliseconds(0)},
                          Case{"drag", drag, std::chrono::milliseconds(10)}}) {
        VirtualDisplay whole_display;
        TempDir whole_home;
        ASSERT_TRUE(whole_display.started());
        GuiProcess partial(display_, home_, socket_);
        GuiProcess whole(whole_display, whole_home, socket_, {"ZARN_UI_WHOLE_FRAMES=1"});
        ASSERT_TRUE(partial.wait_for_fact("view", "Disconnected")) << partial.stderr_text();
        ASSERT_TRUE(whole.wait_for_fact("view", "Disconnected")) << whole.stderr_text();

        ASSERT_TRUE(resize(partial, display_, c.sizes, c.apart)) << c.what << ": " << partial.stderr_text();
        ASSERT_TRUE(resize(whole, whole_display, c.sizes, c.apart)) << c.what << ": " << whole.stderr_text();
        ASSERT_TRUE(partial.alive()) << c.what << ": " << partial.stderr_text();
        const auto [width, height] = c.sizes.back();
        const auto ticker = whole.item_box("ticker");
        ASSERT_TRUE(ticker);
        const Screenshot shown = display_.capture(std::string("resized_") + c.what);
        const Screenshot expected = whole_display.capture(std::string("resized_") + c.what + "_whole_frames");
        EXPECT_LT(differing(shown, expected, width, height, *ticker), 0.005) << c.what;
    }
}

}  // namespace
}  // namespace zarn::e2e
