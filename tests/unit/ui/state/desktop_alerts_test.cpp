/*
 * Checks which changes of connection status become desktop notifications, with what text and at
 * what moment. A table of timed status sequences goes through run(), which imitates the window's
 * polling loop on a made-up clock: a status is passed to observe() when its time comes, and
 * take_due() is then asked for a notification. The first status only sets the starting point, and
 * a later change has to hold for 500 ms before it is due. The other tests call observe(),
 * take_due() and next_due() with exact times, or check the notification and kind made from a
 * single status.
 */
#include "ui/state/desktop_alerts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

using Clock = DesktopAlerts::Clock;
using std::chrono::milliseconds;

// Every state but "disconnected" gets an active server. The name expected in the notifications is
// not this one but the display name passed to observe() separately.
ConnectionStatus status(std::string state, std::string message, std::string kill_switch = "off") {
    ConnectionStatus s = ConnectionStatus::initial(0);
    s.state = std::move(state);
    s.message = std::move(message);
    s.kill_switch = std::move(kill_switch);
    if (s.state != "disconnected") s.active_server = "fi.example";
    return s;
}

// stopped and killed have the same state and differ only in their message, so telling a requested
// disconnect from a tunnel that ended by itself depends on the text.
const ConnectionStatus stopped = status("disconnected", "Protection stopped");
const ConnectionStatus connecting = status("connecting", "Stable route selected");
const ConnectionStatus connected = status("connected", "Stable connection");
const ConnectionStatus killed = status("disconnected", "TrustTunnel exited: signal: 9 (SIGKILL)");
// The state is "connecting", as for an ordinary connect, and only the message tells them apart:
// this one is announced as Reconnecting, the ordinary one not at all.
ConnectionStatus waiting(int attempt) {
    return status("connecting", "TrustTunnel exited: signal: 9 (SIGKILL); reconnecting in 1 s (attempt " +
                                    std::to_string(attempt) + ")");
}
const ConnectionStatus gave_up = status("disconnected", "selected server is unreachable; gave up after 10 attempts");
// A stalled tunnel still has the state "connected"; the traffic field marks the stall, and the
// notification's body repeats the seconds from the message.
ConnectionStatus stalled(int seconds) {
    ConnectionStatus s =
        status("connected", "Stable connection; no traffic through the tunnel for " + std::to_string(seconds) + " s");
    s.traffic = "stalled";
    return s;
}

// Times count from the start of the case and must not go backwards, because run() walks the steps
// once, in order.
struct Step {
    int at_ms;
    ConnectionStatus status;
    std::string server = "Helsinki";
};

struct Shown {
    std::string summary;
    Urgency urgency;
    std::string body;
};

// At least one step is required, since run() reads the last one to know when to stop.
struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Shown> expected;
    bool show = true;  // false: the window has the focus, or notifications are off
};

// The window's loop, every 10 ms from the first status to a second after the last.
std::vector<Notification> run(const Case& c) {
    DesktopAlerts alerts;
    std::vector<Notification> shown;
    const Clock::time_point start{};
    std::size_t next = 0;
    // The extra 1000 ms leave room for the last status to hold its 500 ms and be announced.
    for (int ms = 0; ms <= c.steps.back().at_ms + 1000; ms += 10) {
        const auto now = start + milliseconds(ms);
        // Steps that are due are delivered before take_due() is called, so a status that reverts a
        // change in this tick is seen before the change could be announced. At most one
        // notification is taken per tick.
        for (; next < c.steps.size() && c.steps[next].at_ms <= ms; ++next)
            alerts.observe(c.steps[next].status, c.steps[next].server, now);
        if (auto note = alerts.take_due(now, c.show)) shown.push_back(*note);
    }
    return shown;
}

TEST(DesktopAlerts, WhichChangesAreAnnouncedAndWhen) {
    const std::string dropped_reason = killed.message;
    // Some traces: a stop at 100 ms would be due at 600, so a reconnect at 550 cancels it and
    // nothing is shown. In the server switch the stop lasts 50 ms and is never announced, while
    // the connection at 3150 is. In the stall case the 25 s text arrives at 400, before the change
    // has settled, and replaces the 20 s one.
    const Case cases[] = {
        {"the state found at start is no news", {{0, connected}}, {}},
        {"a connect",
         {{0, stopped}, {100, connecting}, {2000, connected}},
         {{"Connected", Urgency::normal, "Protection active through Helsinki"}}},
        {"a disconnect asked for",
         {{0, connected}, {100, stopped}},
         {{"Disconnected", Urgency::normal, "Protection stopped"}}},
        {"the tunnel ending by itself",
         {{0, connected}, {100, killed}},
         {{"The tunnel stopped", Urgency::critical, dropped_reason}}},
        {"a reconnect loop says so once, then gives up",
         {{0, connected},
          {100, waiting(1)},
          {1200, connecting},
          {1800, waiting(2)},
          {3900, connecting},
          {4500, waiting(3)},
          {9000, gave_up}},
         {{"Reconnecting", Urgency::normal, waiting(1).message},
          {"Reconnecting stopped", Urgency::critical, gave_up.message}}},
        {"a reconnect that succeeds",
         {{0, connected}, {100, waiting(1)}, {1200, connecting}, {4200, connected}},
         {{"Reconnecting", Urgency::normal, waiting(1).message},
          {"Connected", Urgency::normal, "Protection active through Helsinki"}}},
        {"the kill switch holding the traffic",
         {{0, status("connected", "Stable connection", "on")},
          {100, status("disconnected", killed.message, "blocking")}},
         {{"Traffic blocked by the kill switch", Urgency::critical, killed.message}}},
        {"waiting to reconnect behind the kill switch",
         {{0, status("connected", "Stable connection", "on")},
          {100, status("connecting", waiting(1).message, "blocking")}},
         {{"Traffic blocked by the kill switch", Urgency::critical, waiting(1).message}}},
        {"a change shorter than the debounce", {{0, connected}, {100, stopped}, {550, connected}}, {}},
        {"a server switch: through disconnected and connecting to another server",
         {{0, connected}, {100, stopped}, {150, connecting}, {3150, connected, "Netherlands 3"}},
         {{"Connected", Urgency::normal, "Protection active through Netherlands 3"}}},
        {"the same state again",
         {{0, connected}, {100, killed}, {700, killed}, {1500, killed}},
         {{"The tunnel stopped", Urgency::critical, dropped_reason}}},
        {"the latest text of the change, once it has settled",
         {{0, connected}, {100, waiting(1)}, {300, waiting(2)}},
         {{"Reconnecting", Urgency::normal, waiting(2).message}}},
        {"a tunnel that stops carrying traffic, and carries it again",
         {{0, connected}, {100, stalled(20)}, {400, stalled(25)}, {5000, connected}},
         {{"No traffic through the tunnel", Urgency::normal, "No traffic through the tunnel for 25 s"},
          {"Connected", Urgency::normal, "Protection active through Helsinki"}}},
        {"a stall that ends before it settles", {{0, connected}, {100, stalled(20)}, {400, connected}}, {}},
        {"a stall found at start is no news", {{0, stalled(20)}, {3000, stalled(25)}}, {}},
        {"a stall seen in the window", {{0, connected}, {100, stalled(20)}}, {}, false},
        {"nothing while the window has the focus", {{0, stopped}, {100, connected}, {1000, killed}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Notification> shown = run(c);
        // The loop below uses one index for both lists, so their sizes must match first; a
        // mismatch ends the test, and SCOPED_TRACE names the case it happened in.
        ASSERT_EQ(shown.size(), c.expected.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i].summary, c.expected[i].summary);
            EXPECT_EQ(shown[i].urgency, c.expected[i].urgency);
            EXPECT_EQ(shown[i].body, c.expected[i].body);
            const bool critical = c.expected[i].urgency == Urgency::critical;
            // Critical ones stay until dismissed; the others go when the server says.
            EXPECT_EQ(shown[i].expire_timeout, critical ? Notification::never : Notification::server_default);
        }
    }
}

TEST(DesktopAlerts, AnnouncesNoSoonerThanTheStateHasHeld) {
    DesktopAlerts alerts;
    const Clock::time_point start{};
    alerts.observe(connected, "Helsinki", start);
    alerts.observe(killed, "", start + milliseconds(100));
    // The change came at 100 ms and must hold for 500, so it is due at 600 exactly: 599 gives
    // nothing, and 600 gives the notification.
    EXPECT_EQ(alerts.next_due(), start + milliseconds(600));
    EXPECT_FALSE(alerts.take_due(start + milliseconds(599), true));
    EXPECT_TRUE(alerts.take_due(start + milliseconds(600), true));
    // Taking the notification uses it up, so nothing is scheduled any more.
    EXPECT_FALSE(alerts.next_due());
}

// A change seen in the window counts as announced: losing the focus does not bring it up.
TEST(DesktopAlerts, AChangeSeenInTheWindowIsNotAnnouncedLater) {
    DesktopAlerts alerts;
    const Clock::time_point start{};
    alerts.observe(connected, "Helsinki", start);
    alerts.observe(killed, "", start + milliseconds(100));
    // With show false, the due change is consumed without a notification. The same status observed
    // again at 800 is then no change, and nothing follows even at 2000.
    EXPECT_FALSE(alerts.take_due(start + milliseconds(700), false));
    alerts.observe(killed, "", start + milliseconds(800));
    EXPECT_FALSE(alerts.take_due(start + milliseconds(2000), true));
    // Only a new change is announced again: connected from 3000 is due at 3500.
    alerts.observe(connected, "Helsinki", start + milliseconds(3000));
    EXPECT_TRUE(alerts.take_due(start + milliseconds(3500), true));
}

TEST(DesktopAlerts, HintsOfEachKind) {
    // With an empty server name, the body leaves out the "through ..." part.
    const Notification up = alert_notification(AlertKind::Connected, connected, "");
    EXPECT_EQ(up.body, "Protection active");
    EXPECT_TRUE(up.transient);
    EXPECT_TRUE(alert_notification(AlertKind::Disconnected, stopped, "").transient);
    // What needs the user's action stays in the server's history.
    EXPECT_FALSE(alert_notification(AlertKind::Dropped, killed, "").transient);
    EXPECT_FALSE(alert_notification(AlertKind::Blocked, killed, "").transient);
    // The message starts like a requested stop, yet the kind is Blocked: a kill switch that is
    // "blocking" outweighs the text.
    EXPECT_EQ(DesktopAlerts::kind_of(status("disconnected",
                                            "Protection stopped; traffic stays blocked until you "
                                            "disconnect or connect again",
                                            "blocking")),
              AlertKind::Blocked);
    // A state with no alert of its own gives None rather than falling back to another kind.
    EXPECT_EQ(DesktopAlerts::kind_of(status("error", "")), AlertKind::None);
}

}  // namespace
}  // namespace zarn::ui
