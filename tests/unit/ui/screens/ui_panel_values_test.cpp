// What the secondary windows show: the connection's duration, the website's links and
// the Diagnostics rows, from an application object with no daemon behind its socket.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "ui/screens/panel_values.hpp"
#include "ui/state/app.hpp"
#include "ui/state/site_links.hpp"
#include "ui/ui_build_settings.hpp"

namespace zarn::ui {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::pair<std::string, std::string>>;

// Durations are differences of unsigned seconds, so a start later than now would wrap to a huge
// number if simply subtracted; those cases expect 00:00 instead.
TEST(DurationText, MinutesAndSecondsThenHoursFromOneHourAndNothingWhenTheClockIsBehind) {
    struct Case {
        std::uint64_t now;
        std::uint64_t updated_at;
        const char* shown;
    };
    const std::uint64_t start = 1'700'000'000;
    // The hour field appears at 3600 s and is not limited to two digits: 3725 s is 1 h, 2 min and
    // 5 s, shown as 01:02:05, while 100 hours read 100:00:00.
    for (const Case& c : {
             Case{start, start, "00:00"}, Case{start + 75, start, "01:15"}, Case{start + 3599, start, "59:59"},
             Case{start + 3600, start, "01:00:00"}, Case{start + 3725, start, "01:02:05"},
             Case{start + 100 * 3600, start, "100:00:00"}, Case{start, start + 30, "00:00"},  // updated in the future
             Case{0, start, "00:00"},  // a clock before the epoch reads 0
         })
        EXPECT_EQ(duration_text(c.now, c.updated_at), c.shown) << c.now << " - " << c.updated_at;
}

TEST(AppsCard, CountsTheAppsOutsideOrSaysWhyNoneCanBeAdded) {
    // Builds a reply that did arrive. The outer optional is empty while there is no answer, and
    // the Outcome inside it holds an error when the request failed, so the card has three
    // situations to tell apart.
    const auto answer = [](std::size_t running, std::optional<std::string> unavailable) {
        response::Excluded excluded;
        for (std::size_t i = 0; i < running; ++i)
            excluded.apps.push_back(ExcludedApp{.pid = 100 + i, .name = "sleep", .uid = 0});
        // A reason here does not empty the app list; the last case sets both, and then the count
        // is shown together with the warning.
        excluded.unavailable = std::move(unavailable);
        return std::optional<Outcome<response::Excluded>>(std::move(excluded));
    };
    const std::string off = "apps outside the VPN are turned off on this machine (ZARN_EXCLUSION=off)";
    struct Case {
        const char* name;
        std::optional<Outcome<response::Excluded>> excluded;
        const char* detail;
        bool warning;
        const char* badge;
    };
    for (const Case& c : {
             Case{"no answer yet", std::nullopt, "Checking...", false, ""},
             Case{"no daemon", std::optional<Outcome<response::Excluded>>(std::unexpected("cannot connect")),
                  "Unavailable", true, "!"},
             Case{"none", answer(0, std::nullopt), "Available", false, ""},
             Case{"one", answer(1, std::nullopt), "1 app running", false, "1"},
             Case{"three", answer(3, std::nullopt), "3 apps running", false, "3"},
             Case{"switched off", answer(0, off), "Off", true, "!"},
             // Turned off after two were let out: they still run outside.
             Case{"off with two running", answer(2, off), "2 apps running", true, "2"},
         }) {
        const AppsCard card = apps_card(c.excluded);
        EXPECT_EQ(card.detail, c.detail) << c.name;
        EXPECT_EQ(card.warning, c.warning) << c.name;
        EXPECT_EQ(card.badge, c.badge) << c.name;
    }
}

// Environment variables belong to the whole process, so the fixture puts back what it found and
// the other tests in the program see no change.
class SiteLinks : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string at once, because a later setenv or unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* set = std::getenv(site_url_variable)) saved_ = set;
    }
    void TearDown() override {
        // An empty saved_ means the variable was not set, which is restored as unset; one that was
        // set to an empty string comes back as an empty string.
        if (saved_) ::setenv(site_url_variable, saved_->c_str(), 1);
        else ::unsetenv(site_url_variable);
    }
    std::optional<std::string> saved_;
};

TEST_F(SiteLinks, BuildFromTheOverrideOrTheBuildsAddressWithOneSlashBetween) {
    struct Case {
        std::optional<std::string> variable;
        std::string code;
        std::string trust;
        std::string referral;
    };
    // The expected links are put together from the compiled-in address, so the cases do not depend
    // on which one the build chose, as long as it ends without a slash.
    const std::string built(build_settings::site_url);
    const std::vector<Case> cases = {
        {std::nullopt, "linux-1-2", built + "/trust.html", built + "/buy?ref=linux-1-2"},
        {"", "c", built + "/trust.html", built + "/buy?ref=c"},  // empty counts as not set
        {"https://127.0.0.1:9", "c", "https://127.0.0.1:9/trust.html", "https://127.0.0.1:9/buy?ref=c"},
        {"https://127.0.0.1:9/", "c", "https://127.0.0.1:9/trust.html", "https://127.0.0.1:9/buy?ref=c"},
        {"https://127.0.0.1:9/shop", "c", "https://127.0.0.1:9/shop/trust.html", "https://127.0.0.1:9/shop/buy?ref=c"},
        // The code goes in as it stands, even when it is empty or would want escaping.
        {"https://127.0.0.1:9", "", "https://127.0.0.1:9/trust.html", "https://127.0.0.1:9/buy?ref="},
        {"https://127.0.0.1:9", "a b&c=d", "https://127.0.0.1:9/trust.html", "https://127.0.0.1:9/buy?ref=a b&c=d"},
    };
    for (const Case& c : cases) {
        // Each case sets or clears the variable itself, so nothing is left over from the case
        // before, and the links must be worked out from its current value on each call.
        if (c.variable) ::setenv(site_url_variable, c.variable->c_str(), 1);
        else ::unsetenv(site_url_variable);
        EXPECT_EQ(trust_page_url(), c.trust) << c.variable.value_or("(unset)");
        EXPECT_EQ(referral_link(c.code), c.referral) << c.variable.value_or("(unset)") << " " << c.code;
    }
}

// The rows are computed from the app's fields and a time passed in, so the tests write status and
// diagnostics straight into the app and use a fixed now_.
class DiagnosticsRows : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME has to point into the temporary directory before the app is constructed, so
    // that a configuration lookup made on the way finds the test's directory and not the user's.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        // Its first refresh goes to a socket nobody listens on, and is never applied:
        // the test sets the state itself.
        app_ = std::make_unique<ZarnUiApp>([] {}, std::make_shared<ZarnController>(dir_ / "no-daemon.sock"));
        app_->protocol = "QUIC";
        app_->public_ip = "203.0.113.5";
    }
    // The app goes first, while the directory holding its socket path still exists.
    void TearDown() override { app_.reset(); }

    static ConnectionStatus status(std::string state, std::uint64_t updated_at, std::uint8_t score = 0) {
        return ConnectionStatus{.state = std::move(state),
                                .active_server = "Helsinki",
                                .mode = ConnectMode::fastest,
                                .trusted = false,
                                .protection_score = score,
                                .message = "",
                                .updated_at = updated_at};
    }

    testing::TempDir dir_{testing::TempDir::Place::short_path};  // the app's socket lies in it
    std::unique_ptr<ZarnUiApp> app_;
    const std::uint64_t now_ = 1'700'000'000;
};

// The whole list is compared, so the order of the rows is checked as well. Protocol and Public IP
// are the values from SetUp and show even though there is no status.
TEST_F(DiagnosticsRows, WithoutStatusOrDiagnosticsTheStatusIsUnknownAndTheDaemonRowsAreLeftOut) {
    EXPECT_EQ(diagnostics_rows(*app_, now_), (Rows{{"Status", "unknown"},
                                                   {"Server", "Finland"},
                                                   {"Public IP", "203.0.113.5"},
                                                   {"Duration", "--"},
                                                   {"Protocol", "QUIC"},
                                                   {"Protection", "0%"}}));
}

// Duration and protection follow different rules: a connecting status has no duration yet but
// keeps its 25%, while a disconnected one loses both, although it carries the same score and time.
TEST_F(DiagnosticsRows, OnlyAConnectedStatusHasADurationAndAnActiveOneItsScore) {
    struct Case {
        ConnectionStatus status;
        const char* duration;
        const char* protection;
    };
    for (const Case& c : {
             Case{status("connected", now_ - 75, 25), "01:15", "25%"},
             Case{status("connected", now_ + 60, 98), "00:00", "98%"},  // the daemon's clock runs ahead
             Case{status("connecting", now_ - 75, 25), "--", "25%"},
             Case{status("disconnected", now_ - 75, 25), "--", "0%"},
             Case{status("Connected", now_ - 75, 25), "--", "0%"},  // not the exact state text
         }) {
        app_->status = c.status;
        const Rows rows = diagnostics_rows(*app_, now_);
        // An assertion rather than an expectation, since the lines below index up to row 5 and
        // must not run on a shorter list.
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Status", c.status.state}));
        // For the first case, 75 s since the update give 01:15. The second lies 60 s in the future
        // and reads 00:00, not the "--" of a status that is not connected.
        EXPECT_EQ(rows[3].second, c.duration) << c.status.state;
        EXPECT_EQ(rows[5].second, c.protection) << c.status.state;
    }
}

TEST_F(DiagnosticsRows, DiagnosticsAddTheServerCountAndWhetherTheClientIsThere) {
    // Both values run against the same app, so the second round also shows that a new report
    // replaces the old one.
    for (bool exists : {true, false}) {
        Diagnostics report;
        report.server_count = 12;
        report.trusttunnel_client_exists = exists;
        app_->diagnostics = report;
        const Rows rows = diagnostics_rows(*app_, now_);
        // The six rows that need no diagnostics come first, and the two from the report follow at
        // 6 and 7. No status is set here, so the extra rows depend on the report alone.
        ASSERT_EQ(rows.size(), 8u);
        EXPECT_EQ(rows[6], (std::pair<std::string, std::string>{"Servers", "12"}));
        EXPECT_EQ(rows[7], (std::pair<std::string, std::string>{"TrustTunnel", exists ? "available" : "missing"}));
    }
}

}  // namespace
}  // namespace zarn::ui
