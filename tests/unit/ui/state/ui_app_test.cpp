// The application object's own rules, with no daemon behind its socket: the log and
// its cap, how results become log lines and errors, the options a connect sends, and
// the score colours.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "ui/screens/palette.hpp"
#include "ui/state/app.hpp"

namespace zarn::ui {
namespace {

namespace fs = std::filesystem;

class UiApp : public ::testing::Test {
protected:
    void SetUp() override {
        // The app loads and saves its settings at creation: keep them in the temp dir.
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    }

    testing::TempDir dir_{testing::TempDir::Place::short_path};  // the app's socket lies in it
};

TEST_F(UiApp, KeepsTheLast240LogLinesRedacted) {
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
    EXPECT_EQ(app.logs.front(), "ZARN UI started");
    for (int i = 0; i < 250; ++i) app.push_log("line " + std::to_string(i));
    ASSERT_EQ(app.logs.size(), 240u);
    EXPECT_EQ(app.logs.front(), "line 10");
    EXPECT_EQ(app.logs.back(), "line 249");
    app.push_log("import:  tt://secret  ok");
    EXPECT_EQ(app.logs.back(), "import: tt://<redacted> ok");
}

TEST_F(UiApp, ResultsBecomeLogLinesAndFailuresTheErrorLine) {
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
    app.command_result("connect", std::unexpected(std::string("no server selected")));
    EXPECT_EQ(app.error, "no server selected");
    EXPECT_EQ(app.logs.back(), "error: no server selected");

    app.command_result("connect", std::string("Stable route selected"));
    EXPECT_FALSE(app.error);
    EXPECT_EQ(app.logs.back(), "connect: Stable route selected");

    app.set_error("zarnd is not reachable at /x");
    EXPECT_EQ(app.error, "zarnd is not reachable at /x");
    EXPECT_EQ(app.logs.back(), "error: zarnd is not reachable at /x");
}

TEST_F(UiApp, ALaunchOutsideTheVpnGoesNoFurtherThanARefusalOrACommandThatCannotBeRead) {
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
    const std::string off = "apps outside the VPN are turned off on this machine (ZARN_EXCLUSION=off)";
    app.excluded = response::Excluded{.apps = {}, .unavailable = off};
    app.launch_text = "sleep 1";
    app.launch_outside_vpn();
    EXPECT_FALSE(app.launching);
    EXPECT_EQ(app.launch_error, off);

    // Read off the drawing thread: the refusal comes with a later frame, the text kept.
    app.excluded = response::Excluded{};
    app.launch_text = "sleep 1; reboot";
    app.launch_outside_vpn();
    EXPECT_TRUE(app.launching);
    EXPECT_FALSE(app.launch_error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.launching && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app.tick();
    }
    ASSERT_FALSE(app.launching);
    ASSERT_TRUE(app.launch_error);
    EXPECT_NE(app.launch_error->find("quote it"), std::string::npos) << *app.launch_error;
    EXPECT_EQ(app.launch_text, "sleep 1; reboot");
    // Among the polls' failures of a socket with no daemon behind it.
    EXPECT_NE(std::ranges::find(app.logs, "launch outside VPN failed: " + *app.launch_error), app.logs.end());
}

TEST_F(UiApp, ConnectOptionsTakeTheScreensChoicesWithTheProtocolInLowerCase) {
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
    app.protocol = "QUIC";
    app.smart_routing = false;
    app.settings.smart_routing = true;  // the screen's copy wins
    app.settings.anti_dpi = true;
    // The kill switch and "Smart recovery" are on in fresh settings, so a first connect asks for both.
    EXPECT_EQ(
        app.connect_options(),
        (ConnectOptions{
            .anti_dpi = true, .smart_routing = false, .protocol = "quic", .kill_switch = true, .reconnect = true}));
}

// The kill switch comes from its setting; reconnection only from "Smart recovery".
TEST_F(UiApp, ConnectOptionsAskForTheKillSwitchAndReconnectionAsTheSettingsSay) {
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
    struct Case {
        bool kill_switch;
        const char* behaviour;
        bool reconnect;
    };
    for (const Case& c : {Case{true, "Smart recovery", true}, Case{false, "Smart recovery", true},
                          Case{true, "Manual", false}, Case{true, "smart recovery", false}, Case{false, "", false}}) {
        app.settings.kill_switch = c.kill_switch;
        app.settings.reconnect_behavior = c.behaviour;
        const ConnectOptions options = app.connect_options();
        EXPECT_EQ(options.kill_switch, c.kill_switch) << c.behaviour;
        EXPECT_EQ(options.reconnect, c.reconnect) << c.behaviour;
    }
}

// The drawing thread asks for saves and never waits for one: a save held on its way to
// the disk holds up neither the app's start nor the next change, and a burst of changes
// meanwhile lands as the newest of them, after the held one, before the app is gone.
TEST_F(UiApp, SettingsAreSavedOffTheDrawingThreadNewestLast) {
    struct Saves {
        std::mutex mutex;
        std::vector<std::string> themes;  // what each finished save wrote
        std::promise<void> first_started;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bool first = true;
    };
    const auto saves = std::make_shared<Saves>();
    const auto save = [saves](const UiSettings& record) {
        bool hold = false;
        {
            std::lock_guard lock(saves->mutex);
            hold = std::exchange(saves->first, false);
        }
        if (hold) {
            saves->first_started.set_value();
            (void)saves->released.wait_for(std::chrono::seconds(10));  // bounded: a fault fails, never hangs
        }
        std::lock_guard lock(saves->mutex);
        saves->themes.push_back(record.theme);
    };
    const auto finished = [&] {
        std::lock_guard lock(saves->mutex);
        return saves->themes;
    };

    auto app = std::make_unique<ZarnUiApp>([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"), save);
    ASSERT_EQ(saves->first_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 1; i <= 20; ++i) {
        app->settings.theme = "theme " + std::to_string(i);
        app->save_settings();
    }
    EXPECT_EQ(finished(), std::vector<std::string>{}) << "a save ran on the drawing thread";

    saves->release.set_value();
    app.reset();  // quitting: the newest change still lands
    EXPECT_EQ(finished(), (std::vector<std::string>{"ZARN dark", "theme 20"}));
}

TEST_F(UiApp, TheFileHoldsTheLastSettingsOnceTheAppIsGone) {
    UiSettings last;
    {
        ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
        for (int i = 0; i < 50; ++i) {
            app.settings.route_mode = i % 2 == 0 ? "Secure" : "Stable";
            app.settings.anti_dpi = i % 3 == 0;
            app.settings.theme = "theme " + std::to_string(i);
            app.save_settings();
        }
        last = app.settings;
    }
    const fs::path file = dir_ / "zarn-linux" / "ui-settings.json";
    EXPECT_EQ(testing::read_file(file), settings_json(last));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"ui-settings.json"}) << "no temporary file left behind";
}

TEST(RouteModeText, NamesEachModeAndReadsAnyOtherTextAsFastest) {
    for (ConnectMode mode : {ConnectMode::fastest, ConnectMode::stable, ConnectMode::secure, ConnectMode::manual})
        EXPECT_EQ(route_mode_from_text(route_mode_text(mode)), mode);
    EXPECT_EQ(route_mode_from_text("stable"), ConnectMode::fastest);
    EXPECT_EQ(route_mode_from_text(""), ConnectMode::fastest);
}

TEST(ScoreColour, GreenFrom80AmberFrom45RedBelow) {
    struct Case {
        int score;
        ImU32 colour;
    };
    for (const Case& c : {Case{255, palette::green}, Case{80, palette::green}, Case{79, palette::amber},
                          Case{45, palette::amber}, Case{44, palette::red}, Case{0, palette::red}})
        EXPECT_EQ(palette::score_colour(static_cast<std::uint8_t>(c.score)), c.colour) << c.score;
}

TEST(Palette, PremultipliedColoursLandAsTheirNumbersSay) {
    // Blended over black, the straight form must give back the premultiplied channels.
    const ImU32 straight = palette::premultiplied(15, 26, 43, 232);
    const auto channel = [&](int shift) { return static_cast<int>((straight >> shift) & 0xFF); };
    EXPECT_EQ(channel(IM_COL32_A_SHIFT), 232);
    for (auto [shift, expected] : {std::pair{IM_COL32_R_SHIFT, 15}, {IM_COL32_G_SHIFT, 26}, {IM_COL32_B_SHIFT, 43}})
        EXPECT_NEAR(channel(shift) * 232 / 255.0, expected, 0.5);
}

}  // namespace
}  // namespace zarn::ui
