// What the main screen derives from the status once per frame, from an application
// object with no daemon behind its socket: here, whether leaks count as blocked.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "ui/screens/screen_inputs.hpp"
#include "ui/state/app.hpp"

namespace zarn::ui {
namespace {

// Only the daemon's kill switch blocks leaks: a trusted route does not, and rules left in
// place while no tunnel runs still do.
TEST(ScreenInputs, LeaksAreBlockedOnlyWhileTheKillSwitchHoldsTraffic) {
    testing::TempDir dir{testing::TempDir::Place::short_path};  // the app's socket lies in it
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // Its first refresh goes to a socket nobody listens on, and is never applied.
    ZarnUiApp app([] {}, std::make_shared<ZarnController>(dir / "no-daemon.sock"));

    EXPECT_FALSE(screen_inputs(app).leaks_blocked) << "no status";
    struct Case {
        const char* state;
        bool trusted;
        const char* kill_switch;
        bool blocked;
    };
    for (const Case& c : {
             Case{"connected", true, "on", true},
             Case{"connected", false, "on", true},
             Case{"connected", true, "off", false},  // a trusted server checks nothing on this machine
             Case{"connecting", false, "blocking", true},
             Case{"disconnected", false, "blocking", true},
             Case{"disconnected", false, "off", false},
             Case{"connected", true, "ON", false},  // only the exact words count
             Case{"connected", true, "", false},
         }) {
        app.status = ConnectionStatus{.state = c.state,
                                      .active_server = "Helsinki",
                                      .mode = ConnectMode::fastest,
                                      .trusted = c.trusted,
                                      .protection_score = 98,
                                      .message = "",
                                      .updated_at = 1'700'000'000,
                                      .kill_switch = c.kill_switch};
        EXPECT_EQ(screen_inputs(app).leaks_blocked, c.blocked) << c.state << " " << c.kill_switch;
    }
}

}  // namespace
}  // namespace zarn::ui
