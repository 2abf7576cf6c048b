// What the tray icon shows for the app's state: its icon, tooltip and menu. The bus
// side is tested with the real window in tests/e2e/ui/ui_desktop_bus_test.cpp.

#include "ui/state/desktop_session.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zarn::ui {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with an empty config
// directory. SetUp runs before the body, so the variable is in place by the time a test creates
// its app.
class TrayOfTheApp : public ::testing::Test {
protected:
    // The app loads and saves its settings at creation: keep them in the temp dir.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }

    testing::TempDir dir_{testing::TempDir::Place::short_path};
};

// The defaults describe a quiet status, so a case names just what it varies. The result is
// optional because the table also needs "no status at all".
std::optional<ConnectionStatus> status(std::string state, std::string kill_switch = "off", std::string message = "",
                                       std::string traffic = "unknown") {
    ConnectionStatus s = ConnectionStatus::initial(0);
    s.state = std::move(state);
    s.kill_switch = std::move(kill_switch);
    s.message = std::move(message);
    s.traffic = std::move(traffic);
    // Every state but "disconnected" carries a server, which is why the titles of those cases end
    // in its name and "Blocked" after giving up stands alone.
    if (s.state != "disconnected") s.active_server = "Netherlands 3";
    return s;
}

TEST_F(TrayOfTheApp, IconAndTooltipFollowTheState) {
    struct Case {
        std::optional<ConnectionStatus> status;
        std::string icon;
        std::string title;
        std::string detail;  // the main screen's status line
    };
    // The kill switch value "on" leaves the connected look as it was, while "blocking" replaces
    // both the connecting and the disconnected one. A stall changes only the detail: the icon and
    // title still say connected. With no status the icon is the disconnected one, but the title
    // says "Error".
    const Case cases[] = {
        {std::nullopt, "zarn-disconnected", "ZARN VPN — Error", ""},
        {status("disconnected"), "zarn-disconnected", "ZARN VPN — Disconnected", ""},
        {status("connecting"), "zarn-connecting", "ZARN VPN — Connecting Netherlands 3", ""},
        {status("connected"), "zarn-connected", "ZARN VPN — Connected Netherlands 3", ""},
        {status("connected", "on"), "zarn-connected", "ZARN VPN — Connected Netherlands 3", ""},
        // Waiting to reconnect, or given up, behind the kill switch.
        {status("connecting", "blocking"), "zarn-blocked", "ZARN VPN — Blocked Netherlands 3", ""},
        {status("disconnected", "blocking"), "zarn-blocked", "ZARN VPN — Blocked",
         "Internet blocked by the kill switch until you disconnect or connect again"},
        {status("connected", "on", "Stable connection; no traffic through the tunnel for 20 s", "stalled"),
         "zarn-connected", "ZARN VPN — Connected Netherlands 3", "No traffic through the tunnel for 20 s"},
        {status("connecting", "off", "TrustTunnel exited: exit status: 1; reconnecting in 2 s (attempt 2)"),
         "zarn-connecting", "ZARN VPN — Connecting Netherlands 3", "Reconnecting in 2 s (attempt 2)"},
    };
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
    for (const Case& c : cases) {
        // One app serves all the cases; the look must come from the status just assigned, with
        // nothing carried over from the case before.
        app.status = c.status;
        const TrayLook look = tray_look(app);
        EXPECT_EQ(look.icon_name, c.icon) << c.title;
        EXPECT_EQ(look.title, c.title);
        EXPECT_EQ(look.detail, c.detail) << c.title;
    }
}

TEST_F(TrayOfTheApp, MenuOffersTheButtonsCommandAndTheKillSwitchSetting) {
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
    app.status = status("disconnected");
    app.settings.kill_switch = false;
    EXPECT_EQ(tray_menu(app), (TrayMenu{.connect_label = "Connect", .connect_enabled = true, .kill_switch = false}));
    // This status reports its kill switch as "off" while the setting below is true, and the menu
    // must show true: the tick follows the setting, not what the daemon reports. Being busy
    // disables the command but does not change its label, which follows the state.
    app.status = status("connecting");
    app.busy = true;
    app.settings.kill_switch = true;
    EXPECT_EQ(tray_menu(app), (TrayMenu{.connect_label = "Disconnect", .connect_enabled = false, .kill_switch = true}));
}

}  // namespace
}  // namespace zarn::ui
