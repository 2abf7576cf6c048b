// zarn_ui on a session bus of the test's own (a dbus-daemon with no service directories,
// so nothing real starts on it), with our stand-ins for the notification server and the
// tray's watcher, a real zarnd, and busctl doing what a tray host does with the icon.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include "connection_fixture.hpp"
#include "gui_session.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path desktop_bus_stand_in = ZARN_E2E_DESKTOP_BUS;

std::vector<json> json_lines(const fs::path& file) {
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
}

// The watcher's record: what was registered, in order, and whether the host was asked for.
std::vector<std::string> registered(const fs::path& file) {
    std::vector<std::string> names;
    for (const json& line : json_lines(file))
        if (line.contains("register")) names.push_back(line["register"]);
    return names;
}
bool host_asked(const fs::path& file) {
    for (const json& line : json_lines(file))
        if (line.contains("host_asked")) return true;
    return false;
}

// A process of ours in the background, killed and reaped at the end.
class Background {
public:
    Background() = default;
    Background(const std::vector<std::string>& argv, const Env& env, const fs::path& out, const fs::path& err)
        : pid_(spawn_logged(argv, env, out, err)) {}
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void stop() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A dbus-daemon on a Unix socket in `dir`, with nothing to start.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) : socket_(dir / "bus") {
        const fs::path config = dir / "bus.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << socket_.string()
                              << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        daemon_ = std::make_unique<Background>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--print-address",
                                     "--nofork"},
            clean_env(), dir / "bus.out", dir / "bus.err");
        ready_ = eventually([&] { return connects(socket_); });
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + socket_.string(); }
    std::string variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address(); }

private:
    fs::path socket_;
    std::unique_ptr<Background> daemon_;
    bool ready_ = false;
};

class GuiWindowDesktop : public Connection {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.started());
        ASSERT_TRUE(bus_.ready()) << read_file(dir_ / "bus.err");
    }

    // The daemon here runs in the machine's own network: no kill switch for its connects,
    // and a tunnel that ends stays down (no automatic recovery), so its end is the news.
    void write_settings(const json& settings) {
        fs::create_directories(home_ / "config" / "zarn-linux");
        std::ofstream(settings_file()) << settings.dump();
    }
    fs::path settings_file() const { return home_ / "config" / "zarn-linux" / "ui-settings.json"; }
    json settings_on_disk() const { return json::parse(read_file(settings_file()), nullptr, false); }

    // The stand-in owning what `options` name (--notifications FILE, --watcher FILE).
    std::unique_ptr<Background> stand_in(const std::string& name, std::vector<std::string> options) {
        const fs::path out = dir_ / (name + ".out");
        std::vector<std::string> argv{desktop_bus_stand_in.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        auto started = std::make_unique<Background>(argv, clean_env({bus_.variable()}), out, dir_ / (name + ".err"));
        EXPECT_TRUE(eventually([&] { return read_file(out) == "ready\n"; })) << read_file(dir_ / (name + ".err"));
        return started;
    }

    // The window opens with the input focus; the user then turns to another window, so
    // that its changes are news.
    GuiProcess& open_gui() {
        gui_ = std::make_unique<GuiProcess>(display_, home_, socket_, Env{bus_.variable()});
        EXPECT_TRUE(gui_->wait_for([](const Frame&) { return true; })) << gui_->stderr_text();
        EXPECT_TRUE(display_.unfocus());
        return *gui_;
    }

    // A daemon with a server, the kill switch off in the settings, and the window open,
    // disconnected, with its item registered with the desktop's watcher.
    GuiProcess& open_gui_in_the_tray() {
        start_with_a_server();
        write_settings({{"kill_switch", false}});
        GuiProcess& gui = open_gui();
        EXPECT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
        EXPECT_TRUE(eventually([&] { return !registered(registrations_).empty(); }));
        return gui;
    }

    void start_with_a_server() {
        store(servers_file({server("Helsinki", "fi.example", listener_.target())}, 0));
        start();
    }

    std::string item_name() const { return "org.kde.StatusNotifierItem-" + std::to_string(gui_->pid()) + "-1"; }

    RunResult busctl(std::vector<std::string> args) {
        // "--": negative numbers among the arguments are not options.
        std::vector<std::string> argv{"/usr/bin/busctl", "--user", "--json=short", "--"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, clean_env({bus_.variable()}));
    }
    json item_property(const std::string& name) {
        const RunResult got =
            busctl({"get-property", item_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", name});
        EXPECT_EQ(got.status, 0) << got.err;
        return json::parse(got.out, nullptr, false);
    }
    // The menu as GetLayout gives it: the revision and each child's id and properties.
    json layout() {
        const RunResult got =
            busctl({"call", item_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0"});
        EXPECT_EQ(got.status, 0) << got.err;
        return json::parse(got.out, nullptr, false)["data"];
    }
    // The property of menu item `id` in a layout (null when it has none).
    static json menu_property(const json& layout, int id, const std::string& name) {
        for (const json& child : layout[1][2])
            if (child["data"][0] == id) return child["data"][1].value(name, json::object()).value("data", json());
        return json();
    }
    void click_menu(int id) {
        const RunResult sent = busctl({"call", item_name(), "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu",
                                       std::to_string(id), "clicked", "s", "", "0"});
        EXPECT_EQ(sent.status, 0) << sent.err;
    }

    const testing::LoopbackListener listener_ = testing::listen_on_loopback();
    VirtualDisplay display_;
    TempDir home_;
    PrivateBus bus_{dir_.path()};
    fs::path notices_ = dir_ / "notifications.jsonl";
    fs::path registrations_ = dir_ / "registrations.jsonl";
    std::unique_ptr<GuiProcess> gui_;
};

TEST_F(GuiWindowDesktop, NotifiesAConnectAndATunnelThatStoppedOnceEachButNotWhileFocused) {
    start_with_a_server();
    write_settings({{"kill_switch", false}, {"reconnect_behavior", "Stay disconnected"}});
    auto server = stand_in("notifications", {"--notifications", notices_.string()});
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();

    // Connected elsewhere (zarnctl, say) while the user looks at another window.
    ASSERT_EQ(connect()["type"], "status");
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected"));
    ASSERT_TRUE(eventually([&] { return json_lines(notices_).size() == 1; })) << read_file(notices_);
    const json connected = json_lines(notices_)[0];
    EXPECT_EQ(connected["app_name"], "ZARN VPN");
    EXPECT_EQ(connected["app_icon"], "zarn");
    EXPECT_EQ(connected["summary"], "Connected");
    EXPECT_EQ(connected["replaces_id"], 0);
    EXPECT_EQ(connected["expire_timeout"], -1);
    EXPECT_EQ(connected["hints"], (json{{"urgency", 1}, {"desktop-entry", "zarn-ui"}, {"transient", true}}));

    // The tunnel client dies: the reason is the daemon's, in the one slot.
    ASSERT_EQ(starts_when(1).size(), 1u);
    ASSERT_EQ(::kill(started_pid(0), SIGKILL), 0);
    const json dropped_status = status_after("connected");
    ASSERT_EQ(dropped_status["state"], "disconnected");
    ASSERT_TRUE(eventually([&] { return json_lines(notices_).size() == 2; })) << read_file(notices_);
    const json dropped = json_lines(notices_)[1];
    EXPECT_EQ(dropped["body"], dropped_status["message"]);
    EXPECT_EQ(dropped["hints"]["urgency"], 2);
    EXPECT_EQ(dropped["expire_timeout"], 0);
    EXPECT_EQ(dropped["replaces_id"], connected["id"]);

    // The same status once more (a watch line for a changed server list): nothing new,
    // however long it stands (well past the half second a change must hold).
    ASSERT_EQ(exchange({{"type", "select_server"}, {"index", 0}})["type"], "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(json_lines(notices_).size(), 2u) << read_file(notices_);

    // With the user at the window, the window says it all.
    const RunResult focused = display_.x_command({"/usr/bin/xdotool", "windowfocus", "--sync", gui.window_id()});
    ASSERT_EQ(focused.status, 0) << focused.err;
    ASSERT_EQ(connect()["type"], "status");
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(json_lines(notices_).size(), 2u) << read_file(notices_);
    EXPECT_TRUE(gui.alive());
}

// The daemon finds the tunnel carrying nothing: one notification, however long the stall
// goes on, and the tray's tooltip says it under its title. A stand-in daemon answers.
TEST_F(GuiWindowDesktop, AStalledTunnelIsNotifiedOnceAndTheTooltipSaysSo) {
    auto desktop = stand_in("desktop", {"--notifications", notices_.string(), "--watcher", registrations_.string()});
    auto status_with = [](const std::string& traffic, const std::string& message) {
        return json{{"type", "status"},
                    {"state", "connected"},
                    {"active_server", "Finland Helsinki"},
                    {"mode", "fastest"},
                    {"trusted", true},
                    {"protection_score", 98},
                    {"message", message},
                    {"updated_at", unix_seconds()},
                    {"kill_switch", "on"},
                    {"traffic", traffic},
                    {"dns", "tunnel"}}
                   .dump() +
               "\n";
    };
    auto daemon = std::make_unique<StandInServer>(socket_, status_with("flowing", "Stable connection"));
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected")) << gui.stderr_text();
    ASSERT_TRUE(eventually([&] { return !registered(registrations_).empty(); }));
    EXPECT_EQ(item_property("ToolTip")["data"][3], "");

    // The GUI asks again every 2 seconds, of whichever stand-in holds the socket then.
    for (int seconds : {20, 25, 30}) {
        daemon.reset();
        daemon = std::make_unique<StandInServer>(
            socket_, status_with("stalled", "Stable connection; no traffic through the tunnel for " +
                                                std::to_string(seconds) + " s"));
        const std::string line = "No traffic through the tunnel for " + std::to_string(seconds) + " s";
        ASSERT_TRUE(gui.wait_for_fact("status_line", line)) << gui.stderr_text();
        EXPECT_TRUE(eventually([&] { return item_property("ToolTip")["data"][3] == line; }))
            << item_property("ToolTip");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<json> shown = json_lines(notices_);
    ASSERT_EQ(shown.size(), 1u) << read_file(notices_);
    EXPECT_EQ(shown[0]["summary"], "No traffic through the tunnel");
    EXPECT_TRUE(shown[0]["body"].get<std::string>().starts_with("No traffic through the tunnel for ")) << shown[0];
    EXPECT_EQ(shown[0]["hints"]["urgency"], 1);
    EXPECT_TRUE(gui.alive());
}

TEST_F(GuiWindowDesktop, NothingWithNotificationsOff) {
    start_with_a_server();
    write_settings({{"kill_switch", false}});
    auto server = stand_in("notifications", {"--notifications", notices_.string()});
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    ASSERT_EQ(connect()["type"], "status");
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected"));
    disconnect();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(read_file(notices_), "");
}

// No notification server: the GUI carries on, and its log says why once.
TEST_F(GuiWindowDesktop, WithoutANotificationServerTheGuiRunsOnAndSaysSoOnce) {
    start_with_a_server();
    write_settings({{"kill_switch", false}});
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    ASSERT_EQ(connect()["type"], "status");
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected"));
    disconnect();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    ASSERT_TRUE(gui.click("button_logs"));
    ASSERT_TRUE(gui.wait_for([](const Frame& f) {
        return f["facts"].value("panel", json()) == "Logs" && f["items"].contains("panel_window");
    }));
    // The panel settles where it opens before its buttons take a click.
    int drawn = 0;
    gui.wait_for([&](const Frame&) { return ++drawn >= 3; }, std::chrono::seconds(5));
    ASSERT_TRUE(gui.click("logs_copy"));
    ASSERT_TRUE(gui.wait_for_fact("logs_copied", true));
    const RunResult copied = display_.x_command({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
    const std::string said = "no desktop notification server on the session bus";
    const auto first = copied.out.find(said);
    ASSERT_NE(first, std::string::npos) << copied.out;
    EXPECT_EQ(copied.out.find(said, first + 1), std::string::npos) << copied.out;
    EXPECT_TRUE(gui.alive());
}

TEST_F(GuiWindowDesktop, TrayIconShowsTheStateAndItsMenuDrivesTheGui) {
    auto desktop = stand_in("desktop", {"--notifications", notices_.string(), "--watcher", registrations_.string()});
    GuiProcess& gui = open_gui_in_the_tray();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(registered(registrations_), std::vector<std::string>{item_name()});

    const std::vector<std::pair<std::string, json>> fixed{
        {"Category", "ApplicationStatus"},
        {"Id", "zarn-ui"},
        {"Title", "ZARN VPN"},
        {"Status", "Active"},
        {"Menu", "/MenuBar"},
        {"ItemIsMenu", false},
        {"WindowId", 0},
    };
    for (const auto& [name, value] : fixed) EXPECT_EQ(item_property(name)["data"], value) << name;
    EXPECT_EQ(item_property("IconName")["data"], "zarn-disconnected");
    EXPECT_EQ(item_property("ToolTip")["data"][2], "ZARN VPN — Disconnected");

    json menu = layout();
    const auto revision = menu[0].get<std::uint32_t>();
    ASSERT_EQ(menu[1][2].size(), 5u) << menu;
    EXPECT_EQ(menu_property(menu, 1, "label"), "Connect");
    EXPECT_EQ(menu_property(menu, 2, "label"), "Show window");
    EXPECT_EQ(menu_property(menu, 3, "type"), "separator");
    EXPECT_EQ(menu_property(menu, 4, "toggle-type"), "checkmark");
    EXPECT_EQ(menu_property(menu, 4, "toggle-state"), 0);
    EXPECT_EQ(menu_property(menu, 5, "label"), "Quit");

    // Connect from the menu: through the daemon, and the icon and the menu follow.
    click_menu(1);
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected")) << daemon_.stderr_text();
    EXPECT_EQ(status()["state"], "connected");
    ASSERT_TRUE(eventually([&] { return item_property("IconName")["data"] == "zarn-connected"; }));
    EXPECT_EQ(item_property("ToolTip")["data"][2], "ZARN VPN — Connected ZARN route");
    ASSERT_TRUE(eventually([&] { return menu_property(layout(), 1, "label") == "Disconnect"; }));
    EXPECT_GT(layout()[0].get<std::uint32_t>(), revision);

    click_menu(1);
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected"));
    EXPECT_EQ(status()["state"], "disconnected");
    ASSERT_TRUE(eventually([&] { return item_property("IconName")["data"] == "zarn-disconnected"; }));

    // The kill switch item is the setting, saved at once.
    click_menu(4);
    ASSERT_TRUE(eventually([&] { return settings_on_disk().value("kill_switch", false); }))
        << read_file(settings_file());
    EXPECT_EQ(menu_property(layout(), 4, "toggle-state"), 1);

    // With a tray host, closing hides the window into the tray, once with a word about it.
    ASSERT_TRUE(gui.request_close());
    ASSERT_TRUE(eventually([&] { return gui.map_state() == "IsUnMapped"; })) << gui.map_state();
    EXPECT_TRUE(gui.alive());
    ASSERT_TRUE(eventually([&] {
        const auto lines = json_lines(notices_);
        return !lines.empty() && lines.back()["summary"] == "ZARN VPN is still running in the tray";
    })) << read_file(notices_);

    // Back from the tray: a click on the icon, or Show window in its menu.
    const RunResult activated =
        busctl({"call", item_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", "0", "0"});
    EXPECT_EQ(activated.status, 0) << activated.err;
    ASSERT_TRUE(eventually([&] { return gui.map_state() == "IsViewable"; })) << gui.map_state();
    ASSERT_TRUE(gui.request_close());
    ASSERT_TRUE(eventually([&] { return gui.map_state() == "IsUnMapped"; })) << gui.map_state();
    click_menu(2);
    ASSERT_TRUE(eventually([&] { return gui.map_state() == "IsViewable"; })) << gui.map_state();
    // Once is enough to know where the window goes.
    EXPECT_EQ(std::ranges::count_if(
                  json_lines(notices_),
                  [](const json& note) { return note["summary"] == "ZARN VPN is still running in the tray"; }),
              1);

    click_menu(5);
    ASSERT_TRUE(eventually([&] { return !gui.alive(); }));
    // The normal way out: the settings as they were are still on the disk.
    EXPECT_EQ(settings_on_disk().value("kill_switch", false), true);
}

TEST_F(GuiWindowDesktop, ClosingQuitsWithoutATrayAndHidesOnceOneAppears) {
    start_with_a_server();
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();

    // A watcher that starts after the GUI hears of its item, and closing hides the window.
    auto watcher = stand_in("watcher", {"--watcher", registrations_.string()});
    ASSERT_TRUE(eventually([&] { return host_asked(registrations_); }));
    EXPECT_EQ(registered(registrations_), std::vector<std::string>{item_name()});
    // The answer is on its way back to the GUI; a close before it lands would quit.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(gui.request_close());
    ASSERT_TRUE(eventually([&] { return gui.map_state() == "IsUnMapped"; })) << gui.map_state();
    EXPECT_TRUE(gui.alive());

    // The tray goes away: the window comes back, and closing quits as without one.
    watcher->stop();
    ASSERT_TRUE(eventually([&] { return gui.map_state() == "IsViewable"; })) << gui.map_state();
    ASSERT_TRUE(gui.request_close());
    ASSERT_TRUE(eventually([&] { return !gui.alive(); }));
}

// A peer of our own on the test's bus, for calls busctl cannot make (millions of arguments).
class BusPeer {
public:
    explicit BusPeer(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
            sd_bus_unref(bus_);
            bus_ = nullptr;
        }
    }
    ~BusPeer() { sd_bus_flush_close_unref(bus_); }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;
    bool connected() const { return bus_ != nullptr; }

    struct Answer {
        std::string error;  // the D-Bus error's name; "" for a reply
        std::vector<std::int32_t> ids;
    };
    // GetGroupProperties on the item's menu, with the ids and property names given.
    Answer group_properties(const std::string& item, const std::vector<std::int32_t>& ids,
                            const std::vector<std::string>& names) {
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        Answer answer;
        std::vector<const char*> strv;
        for (const std::string& name : names) strv.push_back(name.c_str());
        strv.push_back(nullptr);
        if (sd_bus_message_new_method_call(bus_, &call, item.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                           "GetGroupProperties") < 0 ||
            sd_bus_message_append_array(call, 'i', ids.data(), ids.size() * sizeof(std::int32_t)) < 0 ||
            sd_bus_message_append_strv(call, const_cast<char**>(strv.data())) < 0) {
            answer.error = "the call could not be built";
        } else if (sd_bus_call(bus_, call, 60'000'000, &error, &reply) < 0) {
            answer.error = error.name ? error.name : "no answer";
        } else if (sd_bus_message_enter_container(reply, 'a', "(ia{sv})") > 0) {
            std::int32_t id = 0;
            while (sd_bus_message_enter_container(reply, 'r', "ia{sv}") > 0) {
                if (sd_bus_message_read(reply, "i", &id) < 0 || sd_bus_message_skip(reply, "a{sv}") < 0) break;
                answer.ids.push_back(id);
                sd_bus_message_exit_container(reply);
            }
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return answer;
    }

private:
    sd_bus* bus_ = nullptr;
};

// The menu's calls that take lists answer each known item once and refuse long lists at
// once: a peer on the user's bus cannot hold the thread that draws, nor have the GUI send
// a reply the bus refuses (which would cost it the bus: the tray and the notifications).
TEST_F(GuiWindowDesktop, MenuCallsWithLongListsAreRefusedAndTheTrayGoesOn) {
    auto desktop = stand_in("desktop", {"--notifications", notices_.string(), "--watcher", registrations_.string()});
    GuiProcess& gui = open_gui_in_the_tray();
    ASSERT_FALSE(HasFailure());
    BusPeer peer(bus_.address());
    ASSERT_TRUE(peer.connected());

    struct Case {
        const char* what;
        std::vector<std::int32_t> ids;
        std::vector<std::string> names;
        std::string error;
        std::vector<std::int32_t> answered;
    };
    const std::string refused = "org.freedesktop.DBus.Error.InvalidArgs";
    const std::vector<Case> cases{
        {"one id 2^22 times", std::vector<std::int32_t>(1 << 22, 1), {}, refused, {}},
        {"65 ids", std::vector<std::int32_t>(65, 5), {"label"}, refused, {}},
        {"2^16 property names", {1}, std::vector<std::string>(1 << 16, "label"), refused, {}},
        {"known ids repeated, an unknown one", {1, 1, 5, 99, 5, 1}, {"label"}, "", {1, 5}},
        {"64 ids", std::vector<std::int32_t>(64, 2), {}, "", {2}},
        {"none: all of them", {}, {"label"}, "", {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        const auto asked = Clock::now();
        const BusPeer::Answer answer = peer.group_properties(item_name(), c.ids, c.names);
        std::cout << c.what << ": " << (answer.error.empty() ? "answered" : answer.error) << " in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count() << " ms\n";
        EXPECT_EQ(answer.error, c.error) << c.what;
        EXPECT_EQ(answer.ids, c.answered) << c.what;
    }

    // Still on the bus: the menu answers, the icon follows a connect, the news is told.
    ASSERT_EQ(menu_property(layout(), 1, "label"), "Connect");
    click_menu(1);
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected")) << daemon_.stderr_text();
    ASSERT_TRUE(eventually([&] { return item_property("IconName")["data"] == "zarn-connected"; }));
    ASSERT_TRUE(eventually([&] {
        const auto lines = json_lines(notices_);
        return !lines.empty() && lines.back()["summary"] == "Connected";
    })) << read_file(notices_);
    EXPECT_TRUE(gui.alive());
}

}  // namespace
}  // namespace zarn::e2e
