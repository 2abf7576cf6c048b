// The main screen through the real window: how each connection state looks (screenshots
// kept, colours sampled inside the shapes the screen fixes) and what its clicks do to the
// daemon and to the saved settings.

#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "connection_fixture.hpp"
#include "gui_session.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using nlohmann::json;

constexpr Rgb page{15, 15, 17};
constexpr Rgb green{66, 211, 146};
constexpr Rgb amber{255, 180, 83};
constexpr Rgb red{255, 95, 109};
constexpr Rgb muted{154, 174, 198};
constexpr Rgb card{39, 39, 45};

// `colour` at `alpha` over `below`, as the renderer blends it.
Rgb over(Rgb colour, int alpha, Rgb below) {
    auto mix = [&](int top, int bottom) { return (top * alpha + bottom * (255 - alpha) + 127) / 255; };
    return Rgb{mix(colour.r, below.r), mix(colour.g, below.g), mix(colour.b, below.b)};
}

class GuiWindowMainScreen : public Connection {
protected:
    void SetUp() override { ASSERT_TRUE(display_.started()); }

    // An external server first (the active one) and a trusted one, both answering.
    void store_two_servers() {
        store(servers_file({server("Rotterdam", "rt.example", external_.target()),
                            server("Finland Helsinki", "vpn.zarn.example", trusted_.target())},
                           0));
    }

    // Settings saved before the GUI starts, over the defaults of those not named.
    void save_settings(const json& settings) {
        fs::create_directories(home_ / "config" / "zarn-linux");
        std::ofstream(home_ / "config" / "zarn-linux" / "ui-settings.json") << settings.dump();
    }

    GuiProcess& open_gui(Env extra = {}) {
        gui_ = std::make_unique<GuiProcess>(display_, home_, socket_, std::move(extra));
        return *gui_;
    }

    // A screenshot with `item` in view; the item's rectangle in screen pixels.
    struct View {
        Screenshot shot;
        int x = 0, y = 0, w = 0, h = 0;
        Rgb at(int dx, int dy) const { return shot.at(x + dx, y + dy); }
    };
    View look_at(const std::string& item, const std::string& name) {
        View view;
        const auto box = gui_->scroll_into_view(item);
        EXPECT_TRUE(box) << item;
        if (!box) return view;
        // Let a frame pass with the pointer where it is, then capture.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto fresh = gui_->item_box(item).value_or(*box);
        const auto [ox, oy] = gui_->window_origin();
        view.shot = display_.capture(name);
        view.x = ox + static_cast<int>(fresh[0]);
        view.y = oy + static_cast<int>(fresh[1]);
        view.w = static_cast<int>(fresh[2]);
        view.h = static_cast<int>(fresh[3]);
        return view;
    }

    std::string recorded_config(std::size_t start) {
        const auto lines = starts_when(start + 1);
        if (lines.size() <= start) return {};
        return read_file(record_ / ("config-" + lines[start].substr(0, lines[start].find(' ')) + ".toml"));
    }

    // The settings file as it is now; an empty object while there is none.
    json saved_settings() {
        const json file = json::parse(read_file(home_ / "config" / "zarn-linux" / "ui-settings.json"), nullptr, false);
        return file.is_object() ? file : json::object();
    }
    // Whether the file comes to hold `value` for `name`: the GUI saves off the thread that
    // draws, so a choice is on the screen a moment before it is on the disk.
    bool saved(const std::string& name, const json& value) {
        return gui_->wait_for([&](const Frame&) { return saved_settings().value(name, json()) == value; }).has_value();
    }

    testing::LoopbackListener external_ = testing::listen_on_loopback();
    testing::LoopbackListener trusted_ = testing::listen_on_loopback();
    VirtualDisplay display_;
    TempDir home_;
    std::unique_ptr<GuiProcess> gui_;
};

TEST_F(GuiWindowMainScreen, EachConnectionStateShowsItsColours) {
    store_two_servers();
    // No kill switch asked for, so none reported: leaks stay unknown even on the trusted route.
    save_settings({{"kill_switch", false}});
    GuiProcess& gui = open_gui();

    // No daemon: ERROR in red, a red body under a green glow, nothing protected.
    const auto error = gui.wait_for_fact("view", "Error");
    ASSERT_TRUE(error) << gui.stderr_text();
    for (auto [pill, text] : {std::pair{"pill_vpn", "VPN Off"},
                              {"pill_dns", "DNS Unverified"},
                              {"pill_route", "External Route"},
                              {"pill_leaks", "Leaks Unknown"}})
        EXPECT_EQ((*error)["facts"][pill], text);
    EXPECT_EQ((*error)["facts"]["score"], "0%");
    View shot = look_at("state_dot", "main_error");
    EXPECT_TRUE(shot.at(6, 6).near(red, 8)) << shot.at(6, 6);
    EXPECT_TRUE(shot.shot.at(5, 300).near(page, 3)) << shot.shot.at(5, 300);
    shot = look_at("pill_vpn", "main_error");
    EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(red, 44, card), 6)) << shot.at(4, shot.h / 2);
    shot = look_at("score_text", "main_error");
    EXPECT_TRUE(shot.shot.contains(shot.x, shot.y, shot.w, shot.h, red, 10));
    shot = look_at("connect_button", "main_error");
    EXPECT_TRUE(shot.at(78, 78 + 35).near(red, 22)) << shot.at(78, 113);

    start();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected"));
    shot = look_at("connect_button", "main_disconnected");
    EXPECT_TRUE(shot.at(78, 113).near(green, 22)) << shot.at(78, 113);
    shot = look_at("state_dot", "main_disconnected");
    EXPECT_TRUE(shot.at(6, 6).near(muted, 8)) << shot.at(6, 6);
    // Switch tracks: smart routing on, anti-DPI off (away from each knob).
    shot = look_at("switch_smart_routing", "main_switches");
    EXPECT_TRUE(shot.at(8, 14).near(green, 6)) << shot.at(8, 14);
    shot = look_at("switch_anti_dpi", "main_switches");
    EXPECT_TRUE(shot.at(38, 14).near(Rgb{86, 86, 92}, 6)) << shot.at(38, 14);

    // Connecting to the trusted server (made active first), then connected.
    ASSERT_TRUE(gui.click("location_row"));
    ASSERT_TRUE(gui.wait_for_fact("routes_open", true));
    ASSERT_TRUE(gui.click("route_row_1"));
    ASSERT_TRUE(gui.wait_for_fact("location", "Finland"));
    ASSERT_TRUE(gui.click("connect_button"));
    ASSERT_TRUE(gui.wait_for_fact("view", "Connecting"));
    shot = look_at("connect_button", "main_connecting");
    EXPECT_TRUE(shot.at(78, 113).near(amber, 22)) << shot.at(78, 113);
    const auto trusted = gui.wait_for_fact("view", "Connected");
    ASSERT_TRUE(trusted);
    EXPECT_EQ((*trusted)["facts"]["score"], "98%");
    EXPECT_EQ(status()["kill_switch"], "off");
    for (const char* pill : {"pill_vpn", "pill_route"}) {
        shot = look_at(pill, "main_connected_trusted");
        EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(green, 44, card), 6)) << pill << " " << shot.at(4, shot.h / 2);
    }
    // A trusted server says nothing of this machine's DNS: the pill is what the daemon
    // checked (here, with no resolver it can read, nothing), never green from trust alone.
    const json dns = status()["dns"];
    EXPECT_EQ((*trusted)["facts"]["pill_dns"], dns == "tunnel" ? "DNS Protected" : "DNS Unverified") << dns;
    shot = look_at("pill_dns", "main_connected_trusted");
    EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(dns == "tunnel" ? green : amber, 44, card), 6))
        << shot.at(4, shot.h / 2);
    EXPECT_EQ((*trusted)["facts"]["pill_leaks"], "Leaks Unknown");
    shot = look_at("pill_leaks", "main_connected_trusted");
    EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(red, 44, card), 6)) << shot.at(4, shot.h / 2);
    shot = look_at("score_text", "main_connected_trusted");
    EXPECT_TRUE(shot.shot.contains(shot.x, shot.y, shot.w, shot.h, green, 10));
    shot = look_at("state_dot", "main_connected_trusted");
    EXPECT_TRUE(shot.at(6, 6).near(green, 8)) << shot.at(6, 6);
    shot = look_at("connect_button", "main_connected_trusted");
    EXPECT_TRUE(shot.at(78, 113).near(red, 22)) << shot.at(78, 113);

    // The route list: the connected row, and a row under the pointer.
    ASSERT_TRUE(gui.click("location_row"));
    ASSERT_TRUE(gui.wait_for_fact("routes_open", true));
    ASSERT_TRUE(gui.hover("route_row_0"));
    shot = look_at("route_row_1", "main_routes_open");
    EXPECT_TRUE(shot.at(shot.w / 2, 5).near(Rgb{30, 70, 52}, 4)) << shot.at(shot.w / 2, 5);
    shot = look_at("route_row_0", "main_routes_open");
    EXPECT_TRUE(shot.at(shot.w / 2, 5).near(Rgb{52, 52, 61}, 4)) << shot.at(shot.w / 2, 5);

    // Choosing the external server moves the tunnel there.
    ASSERT_TRUE(gui.click("route_row_0"));
    ASSERT_TRUE(gui.wait_for(
        [](const Frame& f) {
            return f["facts"].value("view", "") == "Connected" && f["facts"].value("score", "") == "25%";
        },
        std::chrono::seconds(30)));
    const auto external = gui.frames().back();
    EXPECT_EQ(external["facts"]["pill_vpn"], "VPN Active");
    EXPECT_EQ(external["facts"]["pill_dns"], "DNS Unverified");
    EXPECT_EQ(external["facts"]["pill_leaks"], "Leaks Unknown");
    shot = look_at("pill_dns", "main_connected_external");
    EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(amber, 44, card), 6)) << shot.at(4, shot.h / 2);
    shot = look_at("pill_leaks", "main_connected_external");
    EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(red, 44, card), 6)) << shot.at(4, shot.h / 2);
    shot = look_at("score_text", "main_connected_external");
    EXPECT_TRUE(shot.shot.contains(shot.x, shot.y, shot.w, shot.h, red, 10));

    // Disconnected again: the chosen server's row is selected, not current.
    ASSERT_TRUE(gui.click("connect_button"));
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected"));
    ASSERT_TRUE(gui.click("location_row"));
    ASSERT_TRUE(gui.wait_for_fact("routes_open", true));
    ASSERT_TRUE(gui.hover("route_row_1"));
    shot = look_at("route_row_0", "main_route_selected");
    EXPECT_TRUE(shot.at(shot.w / 2, 5).near(Rgb{48, 48, 57}, 4)) << shot.at(shot.w / 2, 5);
}

// Leaks count as blocked only while the daemon says its kill switch holds traffic: with
// a client running ("on"), and with none while it reconnects or after it gave up
// ("blocking"); never for a trusted route alone. A stand-in daemon answers each status.
TEST_F(GuiWindowMainScreen, TheLeaksPillFollowsTheDaemonsKillSwitch) {
    struct Case {
        const char* state;
        const char* message;
        const char* kill_switch;
        const char* view;
        const char* pill;
        Rgb colour;
        const char* shot;
    };
    const Case cases[] = {
        {"connected", "Connected", "on", "Connected", "Leaks Blocked", green, "main_kill_switch_on"},
        {"connected", "Connected", "off", "Connected", "Leaks Unknown", red, "main_kill_switch_off"},
        {"connecting", "TrustTunnel exited: exit status: 1; reconnecting in 2 s (attempt 2)", "blocking", "Connecting",
         "Leaks Blocked", green, "main_kill_switch_reconnecting"},
        {"disconnected", "TrustTunnel exited: exit status: 1; gave up after 10 attempts", "blocking", "Disconnected",
         "Leaks Blocked", green, "main_kill_switch_gave_up"},
    };
    std::optional<StandInServer> daemon;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        const json reply = {{"type", "status"},
                            {"state", c.state},
                            {"active_server", "Finland Helsinki"},
                            {"mode", "fastest"},
                            {"trusted", true},
                            {"protection_score", 98},
                            {"message", c.message},
                            {"updated_at", unix_seconds()},
                            {"kill_switch", c.kill_switch}};
        // The GUI asks again every 2 seconds, of whichever stand-in holds the socket then.
        daemon.reset();
        daemon.emplace(socket_, reply.dump() + "\n");
        if (!gui_) open_gui();
        // The view tells this status from the one before, whose pill may read the same.
        const auto frame = gui_->wait_for([&](const Frame& f) {
            return f["facts"].value("view", "") == c.view && f["facts"].value("pill_leaks", "") == c.pill;
        });
        ASSERT_TRUE(frame) << gui_->stderr_text();
        const View shot = look_at("pill_leaks", c.shot);
        EXPECT_EQ(gui_->frames().back()["facts"]["pill_leaks"], c.pill);
        EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(c.colour, 44, card), 6)) << shot.at(4, shot.h / 2);
    }
}

// What the daemon's checks found, on the screen: the DNS pill says "Protected" only when
// the daemon found every query going into the tunnel (never from the server being trusted
// alone), and a line under the state row says what the daemon adds to the state word,
// amber for a block or a stall. Without a line the screen is the plain one, pixel for
// pixel: it reserves no space for it. A stand-in daemon answers each status.
TEST_F(GuiWindowMainScreen, TheDnsPillAndTheStatusLineFollowTheDaemonsChecks) {
    struct Case {
        const char* shot;
        const char* state;
        std::string message;
        const char* kill_switch;
        const char* traffic;
        const char* dns;
        const char* view;
        const char* pill;
        Rgb pill_colour;
        json line;  // null: none
        Rgb line_colour = muted;
    };
    const std::string exited = "TrustTunnel exited: exit status: 1";
    const std::string blocked_until = "traffic stays blocked until you disconnect or connect again";
    // The plain state, as today's screen shows it.
    const Case plain{"main_dns_protected",
                     "connected",
                     "Stable connection",
                     "on",
                     "flowing",
                     "tunnel",
                     "Connected",
                     "DNS Protected",
                     green,
                     json()};
    const Case cases[] = {
        plain,
        {"main_dns_unverified", "connected", "Stable connection", "on", "flowing", "unknown", "Connected",
         "DNS Unverified", amber, json()},
        {"main_dns_exposed", "connected", "Stable connection", "on", "flowing", "exposed", "Connected", "DNS Exposed",
         red, "DNS exposed: some names resolve outside the tunnel", muted},
        {"main_status_stalled", "connected", "Stable connection; no traffic through the tunnel for 20 s", "on",
         "stalled", "tunnel", "Connected", "DNS Protected", green, "No traffic through the tunnel for 20 s", amber},
        {"main_status_reconnecting", "connecting", exited + "; reconnecting in 4 s (attempt 3)", "off", "unknown",
         "unknown", "Connecting", "DNS Unverified", amber, "Reconnecting in 4 s (attempt 3)", muted},
        {"main_status_gave_up", "disconnected", exited + "; gave up after 10 attempts", "off", "unknown", "unknown",
         "Disconnected", "DNS Unverified", red, "Gave up after 10 attempts", muted},
        {"main_status_gave_up_blocked", "disconnected", exited + "; gave up after 10 attempts; " + blocked_until,
         "blocking", "unknown", "unknown", "Disconnected", "DNS Unverified", red,
         "Gave up after 10 attempts. Internet blocked by the kill switch until you disconnect or connect again", amber},
        {"main_status_blocked", "disconnected",
         "The saved connection could not be read (not JSON); " + blocked_until + ", or run zarnd --unblock", "blocking",
         "unknown", "unknown", "Disconnected", "DNS Unverified", red,
         "Internet blocked by the kill switch until you disconnect or connect again, or run zarnd --unblock", amber},
    };
    std::optional<StandInServer> daemon;
    auto show = [&](const Case& c) -> std::optional<Frame> {
        const json reply = {{"type", "status"},
                            {"state", c.state},
                            {"active_server", "Finland Helsinki"},
                            {"mode", "fastest"},
                            {"trusted", true},
                            {"protection_score", 98},
                            {"message", c.message},
                            {"updated_at", unix_seconds()},
                            {"kill_switch", c.kill_switch},
                            {"traffic", c.traffic},
                            {"dns", c.dns}};
        // The GUI asks again every 2 seconds, of whichever stand-in holds the socket then.
        daemon.reset();
        daemon.emplace(socket_, reply.dump() + "\n");
        if (!gui_) open_gui();
        return gui_->wait_for([&](const Frame& f) {
            return f["facts"].value("view", "") == c.view && f["facts"].value("pill_dns", "") == c.pill &&
                   f["facts"].value("status_line", json()) == c.line;
        });
    };

    std::optional<std::array<double, 4>> plain_location;
    Screenshot plain_shot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        const auto frame = show(c);
        ASSERT_TRUE(frame) << (gui_ ? gui_->stderr_text() : "");
        View shot = look_at("pill_dns", c.shot);
        EXPECT_TRUE(shot.at(4, shot.h / 2).near(over(c.pill_colour, 44, card), 6)) << shot.at(4, shot.h / 2);
        const auto word = gui_->item_box("state_word");
        const auto location = gui_->item_box("location_row");
        ASSERT_TRUE(word && location);
        if (c.line.is_null()) {
            EXPECT_FALSE(gui_->item_box("status_line"));
            // Nothing between the state row and the location row but the usual space.
            if (plain_location) EXPECT_EQ(*location, *plain_location);
            else plain_location = location, plain_shot = shot.shot;
            continue;
        }
        // The line lies between the two rows, in the window, in its colour (blended text:
        // somewhere inside a glyph it stands pure) and in no other.
        const auto line = gui_->item_box("status_line");
        ASSERT_TRUE(line);
        EXPECT_GE((*line)[1], (*word)[1] + (*word)[3]);
        EXPECT_LE((*line)[1] + (*line)[3], (*location)[1]);
        const auto [ox, oy] = gui_->window_origin();
        const int x = ox + static_cast<int>((*line)[0]), y = oy + static_cast<int>((*line)[1]);
        const int w = static_cast<int>((*line)[2]), h = static_cast<int>((*line)[3]);
        EXPECT_TRUE(shot.shot.contains(x, y, w, h, c.line_colour, 6)) << c.line;
        const Rgb other = c.line_colour.near(amber, 0) ? muted : amber;
        EXPECT_FALSE(shot.shot.contains(x, y, w, h, other, 6)) << c.line;
        EXPECT_EQ(frame->at("facts").at("status_tone"), c.line_colour.near(amber, 0) ? "warning" : "quiet");
    }

    // The longest line at the window's smallest size: wrapped inside the window.
    ASSERT_EQ(display_.x_command({"/usr/bin/xdotool", "windowsize", gui_->window_id(), "360", "620"}).status, 0);
    ASSERT_TRUE(
        gui_->wait_for([](const Frame& f) { return f.contains("items") && f["items"].contains("status_line"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    display_.capture("main_status_blocked_smallest");
    const auto smallest = gui_->item_box("status_line");
    ASSERT_TRUE(smallest);
    EXPECT_GE((*smallest)[0], 0);
    EXPECT_LE((*smallest)[0] + (*smallest)[2], 360);
    ASSERT_EQ(display_.x_command({"/usr/bin/xdotool", "windowsize", gui_->window_id(), "390", "860"}).status, 0);

    // Back to the plain state: the line goes, and with it every pixel it moved.
    ASSERT_TRUE(show(plain)) << gui_->stderr_text();
    const View again = look_at("pill_dns", "main_dns_protected_again");
    EXPECT_FALSE(gui_->item_box("status_line"));
    EXPECT_EQ(gui_->item_box("location_row"), plain_location);
    const auto ticker = gui_->item_box("ticker");
    ASSERT_TRUE(ticker);
    const auto [ox, oy] = gui_->window_origin();
    int differing = 0;
    for (int y = oy; y < oy + 860; ++y)
        for (int x = ox; x < ox + 390; ++x) {
            const bool in_ticker = x >= ox + (*ticker)[0] && x < ox + (*ticker)[0] + (*ticker)[2] &&
                                   y >= oy + (*ticker)[1] && y < oy + (*ticker)[1] + (*ticker)[3];
            // The connect button's glow breathes with the clock: a blend's worth apart.
            if (!in_ticker && !again.shot.at(x, y).near(plain_shot.at(x, y), 24)) ++differing;
        }
    EXPECT_LT(differing, 390 * 860 / 200) << "pixels that differ from the first plain frame";
}

// Each connect carries the kill switch and reconnection the settings ask for: both by
// default, neither when the kill switch is off and the behaviour is not "Smart recovery".
TEST_F(GuiWindowMainScreen, AConnectSendsTheKillSwitchAndReconnectionFromTheSettings) {
    struct Case {
        json settings;
        bool kill_switch;
        bool reconnect;
    };
    for (const Case& c : {Case{json::object(), true, true},
                          Case{{{"kill_switch", false}, {"reconnect_behavior", "Manual"}}, false, false}}) {
        SCOPED_TRACE(c.settings.dump());
        gui_.reset();
        save_settings(c.settings);
        StandInServer daemon(socket_, status_line(unix_seconds()));
        GuiProcess& gui = open_gui();
        ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
        ASSERT_TRUE(gui.click("connect_button"));
        std::optional<json> sent;
        for (int i = 0; i < 100 && !sent; ++i) {
            for (const std::string& line : daemon.received())
                if (const json request = json::parse(line, nullptr, false); request.value("type", "") == "connect")
                    sent = request;
            if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(sent) << "no connect within 10 s";
        EXPECT_EQ((*sent)["options"]["kill_switch"], c.kill_switch) << *sent;
        EXPECT_EQ((*sent)["options"]["reconnect"], c.reconnect) << *sent;
    }
}

TEST_F(GuiWindowMainScreen, AModeChangeReconnectsAndAnExternalChoiceInSecureModeGoesStable) {
    store_two_servers();
    save_settings({{"kill_switch", false}});  // the machine's own network: no rules of ours here
    start();
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();
    ASSERT_TRUE(gui.click("connect_button"));
    ASSERT_TRUE(gui.wait_for_fact("view", "Connected"));
    EXPECT_NE(recorded_config(0).find(external_.target()), std::string::npos);

    // Secure while connected: saved, and the tunnel comes up again on the trusted server.
    ASSERT_TRUE(gui.click("mode_secure"));
    ASSERT_TRUE(gui.wait_for(
        [](const Frame& f) {
            return f["facts"].value("view", "") == "Connected" && f["facts"].value("score", "") == "98%";
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(status()["mode"], "secure");
    EXPECT_NE(recorded_config(1).find(trusted_.target()), std::string::npos);
    EXPECT_TRUE(saved("route_mode", "Secure")) << saved_settings();

    // An external server chosen in secure mode: this connection goes stable, the saved
    // mode stays secure.
    ASSERT_TRUE(gui.click("location_row"));
    ASSERT_TRUE(gui.wait_for_fact("routes_open", true));
    ASSERT_TRUE(gui.click("route_row_0"));
    ASSERT_TRUE(gui.wait_for_fact("route_mode", "Stable"));
    ASSERT_TRUE(gui.wait_for(
        [](const Frame& f) {
            return f["facts"].value("view", "") == "Connected" && f["facts"].value("score", "") == "25%";
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(status()["mode"], "stable");
    EXPECT_NE(recorded_config(2).find(external_.target()), std::string::npos);
    EXPECT_EQ(saved_settings()["route_mode"], "Secure");
    EXPECT_EQ(gui.frames().back()["facts"]["routes_open"], false);
}

TEST_F(GuiWindowMainScreen, ChoicesMadeWhileDisconnectedAreSavedAndSendNothing) {
    StandInServer daemon(socket_, status_line(unix_seconds()));
    GuiProcess& gui = open_gui();
    ASSERT_TRUE(gui.wait_for_fact("view", "Disconnected")) << gui.stderr_text();

    struct Case {
        const char* item;
        const char* fact;
        json shown;
        const char* setting;
        json saved;
    };
    for (const Case& c : {
             Case{"theme_light", "theme", "Light", "theme", "Light"},
             Case{"protocol_quic", "protocol", "QUIC", "protocol", "QUIC"},
             Case{"switch_smart_routing", "smart_routing", false, "smart_routing", false},
             Case{"switch_anti_dpi", "anti_dpi", true, "anti_dpi", true},
             Case{"mode_manual", "route_mode", "Manual", "route_mode", "Manual"},
         }) {
        ASSERT_TRUE(gui.click(c.item)) << c.item;
        EXPECT_TRUE(gui.wait_for_fact(c.fact, c.shown)) << c.item;
        EXPECT_TRUE(saved(c.setting, c.saved)) << c.item << ": " << saved_settings();
    }

    // Blanks in the import field: nothing is sent, and the field keeps them.
    ASSERT_TRUE(gui.click("import_field"));
    ASSERT_EQ(display_.x_command({"/usr/bin/xdotool", "type", "--delay", "20", "   "}).status, 0);
    ASSERT_TRUE(gui.wait_for_fact("import_text_length", 3));
    ASSERT_TRUE(gui.click("import_button"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(gui.frames().back()["facts"]["import_text_length"], 3);

    // Only the requests that read.
    for (const std::string& line : daemon.finish()) {
        const std::string type = json::parse(line)["type"];
        EXPECT_TRUE(type == "status" || type == "servers" || type == "diagnostics" || type == "watch" ||
                    type == "excluded")
            << line;
    }
}

}  // namespace
}  // namespace zarn::e2e
