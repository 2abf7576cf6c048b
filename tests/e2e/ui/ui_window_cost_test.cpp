// What zarn_ui costs while it sits on the desktop, read from its frame trace: a window
// nobody sees draws no frame while what arrives is still applied, and a moving screen
// draws again only where it moves.

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "connection_fixture.hpp"
#include "gui_session.hpp"
#include "request_relay.hpp"
#include "support/loopback_sockets.hpp"
#include "window_manager_stand_in.hpp"

namespace zarn::e2e {
namespace {

constexpr double window_pixels = 390.0 * 860.0;

class GuiWindowCost : public Connection {
protected:
    void SetUp() override { ASSERT_TRUE(display_.started()); }

    VirtualDisplay display_;
    TempDir home_;
};

TEST_F(GuiWindowCost, AWindowNobodySeesDrawsNothingWhileResultsAreStillApplied) {
    store(servers_file(
        {server("Helsinki", "fi.example", "127.0.0.1:9"), server("Netherlands 3", "nl3.example", "127.0.0.1:9"),
         server("Netherlands 1", "nl1.example", "127.0.0.1:9")},
        0));
    start();
    RequestRelay relay(dir_ / "relay.sock", socket_);
    GuiProcess gui(display_, home_, relay.path());
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    ASSERT_TRUE(eventually([&] { return relay.count("watch") == 1; }));
    WindowManagerStandIn manager(display_.name());
    ASSERT_TRUE(manager.connected());
    const std::string window = gui.window_id();

    struct Way {
        const char* name;
        std::function<bool()> hide;
        std::function<bool()> show;
    };
    const Way ways[] = {
        {"iconified", [&] { return manager.iconify(window); }, [&] { return manager.restore(window); }},
        {"covered", [&] { return manager.cover(); }, [&] { return manager.uncover(), true; }},
    };
    std::size_t selected = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(way.hide());
        const auto hidden_at = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a frame already on its way
        const std::size_t frames = gui.frames().size();
        const std::size_t lists = relay.count("servers");

        // A change made elsewhere while nobody looks: applying its line fetches the list.
        ++selected;
        const RunResult select =
            run(zarnctl({"--socket", socket_.string(), "select", std::to_string(selected)}), clean_env());
        ASSERT_EQ(select.status, 0) << select.err;
        EXPECT_TRUE(eventually([&] { return relay.count("servers") > lists; }));
        std::this_thread::sleep_until(hidden_at + std::chrono::seconds(5));
        EXPECT_EQ(gui.frames().size(), frames);
        EXPECT_TRUE(gui.alive());

        ASSERT_TRUE(way.show());
        const auto shown = gui.wait_for([](const Frame&) { return true; });
        ASSERT_TRUE(shown);
        // The first frame drawn again already shows what came meanwhile.
        EXPECT_EQ((*shown)["facts"]["location"], selected == 1 ? "Netherlands 3" : "Netherlands 1");
    }
}

TEST_F(GuiWindowCost, WhileConnectedOnlyWhatMovesIsDrawnAgain) {
    auto listener = testing::listen_on_loopback();
    store(servers_file({server("Helsinki", "fi.example", "127.0.0.1:" + std::to_string(listener.port))}, 0));
    start();
    fs::create_directories(home_ / "config" / "zarn-linux");
    std::ofstream(home_ / "config" / "zarn-linux" / "ui-settings.json") << R"({"kill_switch":false})";
    GuiProcess gui(display_, home_, socket_);
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    ASSERT_TRUE(gui.click("connect_button"));
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected")) << daemon_.stderr_text();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::size_t mark = gui.frames().size();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto all = gui.frames();
    std::vector<double> drawn;
    for (std::size_t i = mark; i < all.size(); ++i)
        if (const double pixels = all[i]["facts"].value("drawn_pixels", 0.0); pixels > 0) drawn.push_back(pixels);
    // The ticker moves a pixel at a time, 38 a second: frames keep coming.
    EXPECT_GE(drawn.size(), 10u);
    // Each of them redraws the ticker's line and the button's glow, never the window.
    for (const double pixels : drawn) EXPECT_LT(pixels, 0.2 * window_pixels);
    display_.screenshot("main_connected_drawn_in_parts");
}

}  // namespace
}  // namespace zarn::e2e
