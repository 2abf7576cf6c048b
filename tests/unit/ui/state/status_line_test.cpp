// The line under the state row, from the daemon's status and its message texts.

#include "ui/state/status_line.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

// Pins both the choice of line and its wording. A blocking kill switch comes before a stall, and a
// stall before exposed DNS. The daemon's message supplies clauses to quote, but the traffic, DNS
// and kill switch fields decide whether a warning about them appears.
TEST(StatusLine, SaysWhatTheDaemonAddsMostImportantFirst) {
    struct Case {
        const char* what;
        const char* state;
        const char* message;
        const char* kill_switch;
        const char* traffic;
        const char* dns;
        // Empty means that no line is drawn at all, which differs from a line with empty text.
        std::optional<StatusLine> expected;
    };
    using enum StatusTone;
    // The clauses of a message are parted by semicolons. From "TrustTunnel exited: exit status: 1;
    // reconnecting in 4 s (attempt 3)" the cause is dropped and the rest gets a capital:
    // "Reconnecting in 4 s (attempt 3)". Behind a block the same clause follows "Internet blocked
    // by the kill switch; " and keeps its small letter. For "traffic stays blocked until it is
    // back", the start is reworded and the part from "until" is quoted, so the daemon can name
    // another way out. Without such a clause a fixed ending is used.
    const Case cases[] = {
        {"plain connected", "connected", "Stable connection", "on", "flowing", "tunnel", std::nullopt},
        {"nothing known yet", "connected", "Stable connection", "off", "unknown", "unknown", std::nullopt},
        {"disconnected", "disconnected", "Protection stopped", "off", "unknown", "unknown", std::nullopt},
        {"an older daemon's status", "connecting", "Stable route selected", "off", "unknown", "unknown", std::nullopt},
        {"reconnecting", "connecting", "TrustTunnel exited: exit status: 1; reconnecting in 4 s (attempt 3)", "off",
         "unknown", "unknown", StatusLine{"Reconnecting in 4 s (attempt 3)", quiet}},
        {"gave up without a block", "disconnected", "selected server is unreachable; gave up after 10 attempts", "off",
         "unknown", "unknown", StatusLine{"Gave up after 10 attempts", quiet}},
        {"gave up, still blocked", "disconnected",
         "selected server is unreachable; gave up after 10 attempts; traffic stays blocked until you disconnect or "
         "connect again",
         "blocking", "unknown", "unknown",
         StatusLine{"Gave up after 10 attempts. Internet blocked by the kill switch until you disconnect or connect "
                    "again",
                    warning}},
        {"the block outranks a reconnect's wait", "connecting",
         "TrustTunnel exited: exit status: 1; reconnecting in 2 s (attempt 2)", "blocking", "unknown", "unknown",
         StatusLine{"Internet blocked by the kill switch; reconnecting in 2 s (attempt 2)", warning}},
        {"a damaged saved wish: the daemon's own way out, commas and all", "disconnected",
         "The saved connection could not be read (bad JSON); traffic stays blocked until you disconnect or connect "
         "again, or run zarnd --unblock",
         "blocking", "unknown", "unknown",
         StatusLine{"Internet blocked by the kill switch until you disconnect or connect again, or run zarnd --unblock",
                    warning}},
        {"a restart", "disconnected", "zarnd is restarting; traffic stays blocked until it is back", "blocking",
         "unknown", "unknown",
         StatusLine{"zarnd is restarting. Internet blocked by the kill switch until it is back", warning}},
        {"a connect under way behind the kill switch", "connecting", "Stable route selected", "blocking", "unknown",
         "unknown", std::nullopt},
        {"blocked with no clause to quote", "disconnected", "TrustTunnel exited: signal: 9 (SIGKILL)", "blocking",
         "unknown", "unknown",
         StatusLine{"Internet blocked by the kill switch until you disconnect or connect again", warning}},
        {"stalled, with how long", "connected", "Stable connection; no traffic through the tunnel for 20 s", "on",
         "stalled", "tunnel", StatusLine{"No traffic through the tunnel for 20 s", warning}},
        {"stalled outranks exposed DNS", "connected", "Stable connection", "off", "stalled", "exposed",
         StatusLine{"No traffic through the tunnel", warning}},
        {"the words alone are not a stall", "connected", "Stable connection; no traffic through the tunnel for 20 s",
         "on", "flowing", "tunnel", std::nullopt},
        {"DNS exposed", "connected", "Stable connection", "off", "flowing", "exposed",
         StatusLine{"DNS exposed: some names resolve outside the tunnel", quiet}},
        {"only the exact words count", "connected", "Stable connection", "Blocking", "STALLED", "Exposed",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The fields not set below keep their initial values, and each case gets a new status, so
        // no case depends on the order of the table.
        ConnectionStatus status = ConnectionStatus::initial(0);
        status.state = c.state;
        status.message = c.message;
        status.kill_switch = c.kill_switch;
        status.traffic = c.traffic;
        status.dns = c.dns;
        const std::optional<StatusLine> line = status_line(status);
        // Presence is compared first, and an unexpected line is printed with its text, since the
        // checks below are skipped in that case.
        EXPECT_EQ(line.has_value(), c.expected.has_value()) << c.what << ": " << (line ? line->text : "");
        // Reading an empty optional is undefined, so the loop goes on unless both sides hold a
        // line. If just one does, the check above has already failed; if neither does, nothing is
        // left to compare.
        if (!line || !c.expected) continue;
        EXPECT_EQ(line->text, c.expected->text) << c.what;
        // The tone is checked apart from the text, so the right words shown as the wrong kind of
        // message still fail.
        EXPECT_EQ(line->tone, c.expected->tone) << c.what;
    }
}

}  // namespace
}  // namespace zarn::ui
