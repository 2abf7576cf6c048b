// The GUI's secondary windows in the real window on a virtual display, against a real
// zarnd, with our journalctl and xdg-open stand-ins first on PATH and the clipboard read
// back from the display by xclip.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.hpp"
#include "gui_session.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using nlohmann::json;

// Both stand-ins live in one folder of the source tree.
const std::string stand_in_dir = fs::path(ZARN_E2E_JOURNALCTL).parent_path().string();
// Nothing listens there; the pages are only ever handed to the stand-in.
const std::string site = "https://127.0.0.1:9";

// The children of `parent` ("pid state" each), zombies included, from /proc.
std::vector<std::string> children_of(pid_t parent) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have all-digit names, so entries such as "self" or "meminfo"
        // are skipped. The lambda takes unsigned char because isdigit is undefined for negative
        // char values.
        if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return std::isdigit(c); })) continue;
        const std::string stat = read_file(entry.path() / "stat");
        // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        // Text without a closing parenthesis, such as an empty read, cannot be parsed and is
        // passed over. Processes can end between the listing and the read.
        if (close == std::string::npos) continue;
        char state = '?';
        long ppid = -1;
        // Parsing starts after the last parenthesis, so "812 (my (x)) Z 640" gives state Z and
        // parent 640, and for parent 640 the entry "812 Z" is added.
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == parent) found.push_back(name + " " + state);
    }
    return found;
}

// Fixture that adds a display, a home folder and one GUI process to the daemon fixture. Tests call
// open_gui() before any other helper, since those dereference gui_, and then wait for the
// "Disconnected" view so that at least one frame exists to read.
class GuiWindowPanels : public Connection {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // display.
    void SetUp() override { ASSERT_TRUE(display_.started()); }

    // Starts the GUI and keeps it in gui_. Entries in extra are appended after the defaults, which
    // lets a test replace even PATH.
    GuiProcess& open_gui(Env extra = {}) {
        Env env{"PATH=" + stand_in_dir + ":/usr/bin:/bin", "ZARN_SITE_URL=" + site,
                "ZARN_STAND_IN_XDG_OPEN_RECORD=" + record_file_.string()};
        env.insert(env.end(), extra.begin(), extra.end());  // later entries win
        gui_ = std::make_unique<GuiProcess>(display_, home_, socket_, std::move(env));
        return *gui_;
    }

    // Clicks the opener, then waits until the window is drawn with its content.
    void open_panel(const std::string& opener, const std::string& title) {
        // ASSERT macros return from the function with no value, so helpers that use them have to
        // return void.
        ASSERT_TRUE(gui_->click(opener));
        // Both the title fact and the drawn item must be there. The title is compared too, so a
        // different window that is still open does not end the wait. A frame without the fact
        // yields null, which equals no title.
        ASSERT_TRUE(gui_->wait_for([&](const Frame& f) {
            return f["facts"].value("panel", json()) == title && f["items"].contains("panel_window");
        })) << title
            << "; stderr: " << gui_->stderr_text();
        settle();
    }

    // Waiting for the null fact keeps the next open_panel() from acting on frames in which the old
    // window is still open.
    void close_panel() {
        ASSERT_TRUE(gui_->click("panel_close"));
        ASSERT_TRUE(gui_->wait_for_fact("panel", nullptr));
    }

    // A few more frames: a new window is measured in its first frame and shown after.
    void settle() {
        // The predicate counts its own calls and accepts the third. The result of the wait is
        // dropped, so running into the five seconds is not a failure in itself.
        int drawn = 0;
        gui_->wait_for([&](const Frame&) { return ++drawn >= 3; }, std::chrono::seconds(5));
    }

    // Returns a copy of the newest frame's facts, so a value saved before a click stays as it was
    // for comparison afterwards. Calling this with no frame yet would be undefined.
    json last_facts() const { return gui_->frames().back()["facts"]; }
    // An item absent from the newest frame comes back as null, which is why callers check
    // is_array() before indexing it.
    json last_item(const std::string& name) const { return gui_->frames().back()["items"].value(name, json()); }

    // Runs xclip anew on each call, so it can be polled. The status check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::string clipboard() const {
        const RunResult read = display_.x_command({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
        EXPECT_EQ(read.status, 0) << read.err;
        return read.out;
    }

    VirtualDisplay display_;
    TempDir home_;
    // Built from dir_, which belongs to the base and is therefore constructed before this member.
    fs::path record_file_ = dir_ / "xdg-open.record";
    // Declared last so that it is destroyed first: the GUI goes away while its display and home
    // folder still exist.
    std::unique_ptr<GuiProcess> gui_;
};

TEST_F(GuiWindowPanels, EachOpensFromItsButtonAndClosesWithItsCloseButton) {
    store(servers_file({server("Netherlands 3", "nl3.example", "127.0.0.1:9")}, 0));
    start();
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();

    struct Case {
        const char* opener;
        const char* title;
        const char* shot;
    };
    for (const Case& c : {Case{"button_diagnostics", "Diagnostics", "panel_diagnostics"},
                          Case{"button_trust_center", "Trust Center", "panel_trust_center"},
                          Case{"button_invite_friend", "Invite friend", "panel_invite_friend"},
                          Case{"apps_card", "Apps outside VPN", "panel_apps_outside_vpn"},
                          Case{"button_logs", "Logs", "panel_logs_opened"}}) {
        SCOPED_TRACE(c.title);
        open_panel(c.opener, c.title);
        const json box = last_item("panel_window");
        ASSERT_TRUE(box.is_array());
        // The box is x, y, width, height. With a width of 320 and a right edge of at most 390, x
        // may lie between 0 and 70.
        EXPECT_EQ(box[2], 320);
        EXPECT_GE(box[0].get<double>(), 0);
        EXPECT_LE(box[0].get<double>() + box[2].get<double>(), 390);
        display_.screenshot(c.shot);
        close_panel();
        EXPECT_TRUE(gui_->alive());
    }

    // Another opener replaces the window that is open.
    open_panel("button_diagnostics", "Diagnostics");
    // This click comes while Diagnostics is still open. The single close that follows must bring
    // the panel fact to null, so no second window may remain underneath.
    open_panel("button_trust_center", "Trust Center");
    close_panel();
}

TEST_F(GuiWindowPanels, AMovedWindowOpensAgainWhereItWasLeft) {
    start();
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    open_panel("button_trust_center", "Trust Center");
    const json before = last_item("panel_window");
    // Drag the title bar 30 right and 50 down.
    const int x = static_cast<int>(before[0].get<double>() + 40);
    // The grab point is 40 right of and 10 below the window's top left corner, which puts it on
    // the title bar.
    const int y = static_cast<int>(before[1].get<double>() + 10);
    const std::string window = gui_->window_id();
    std::vector<std::string> drag = xdotool_point_at(window, x, y);
    // Appends to one argument list, so the press, moves and release all happen in a single xdotool
    // run.
    const auto then = [&](std::initializer_list<std::string> words) { drag.insert(drag.end(), words); };
    // The pauses spread the steps over time; without them press, move and release could reach the
    // GUI within one frame and not count as a drag.
    then({"sleep", "0.2", "mousedown", "1"});
    // Both offsets are measured from the grab point, not from each other: for x = 100 the pointer
    // goes to 115 and then 130.
    for (const auto& [dx, dy] : {std::pair{15, 25}, std::pair{30, 50}})
        then({"sleep", "0.2", "mousemove", "--window", window, std::to_string(x + dx), std::to_string(y + dy)});
    then({"sleep", "0.2", "mouseup", "1"});
    const RunResult dragged = display_.x_command(drag);
    ASSERT_EQ(dragged.status, 0) << dragged.err;
    // The window must land exactly 30 and 50 away from its old corner, so a jump of the window to
    // the pointer at the press would fail here.
    ASSERT_TRUE(gui_->wait_for([&](const Frame& f) {
        const json box = f["items"].value("panel_window", json());
        return box.is_array() && box[0] == before[0].get<double>() + 30 && box[1] == before[1].get<double>() + 50;
    })) << last_item("panel_window");
    const json moved = last_item("panel_window");

    close_panel();
    open_panel("button_trust_center", "Trust Center");
    EXPECT_EQ(last_item("panel_window"), moved);
}

TEST_F(GuiWindowPanels, LogsLoadTheJournalKeepTheLast240AndCopyAndClear) {
    // 120 lines, as journalctl -n 120 gives; one carries an access link.
    std::string journal;
    std::vector<std::string> shown;
    for (int i = 1; i <= 120; ++i) {
        const std::string line =
            i == 60 ? "zarnd[7]: imported tt://secret-link-60 ok" : "zarnd[7]: line " + std::to_string(i);
        journal += line + "\n";
        shown.push_back(i == 60 ? "zarnd[7]: imported tt://<redacted> ok" : line);
    }
    const fs::path journal_file = dir_ / "journal.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the GUI starts.
    std::ofstream(journal_file) << journal;
    start();
    open_gui({"ZARN_STAND_IN_JOURNAL=" + journal_file.string()});
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    open_panel("button_logs", "Logs");
    // The number of lines the GUI logs by itself is not fixed here, so later counts are built on
    // the measured one.
    const auto own_lines = last_facts()["log_lines"].get<std::size_t>();
    ASSERT_GE(own_lines, 1u);  // "ZARN UI started"

    ASSERT_TRUE(gui_->click("logs_load"));
    ASSERT_TRUE(gui_->wait_for_fact("log_lines", own_lines + 120));
    // Loaded twice, the journal is there twice, and the GUI's own lines went first.
    ASSERT_TRUE(gui_->click("logs_load"));
    // With 3 own lines the second load would make 243; the cap of 240 drops the 3 oldest, leaving
    // exactly two copies of the journal.
    ASSERT_TRUE(gui_->wait_for_fact("log_lines", 240));
    EXPECT_EQ(last_facts()["logs_copied"], false);

    ASSERT_TRUE(gui_->click("logs_copy"));
    ASSERT_TRUE(gui_->wait_for_fact("logs_copied", true));
    std::string expected;
    // Joins the 120 lines twice with newlines between them and none at the end. Comparing the full
    // text checks the redaction, the order and which lines were dropped.
    for (int round = 0; round < 2; ++round)
        for (const std::string& line : shown) expected += (expected.empty() ? "" : "\n") + line;
    EXPECT_EQ(clipboard(), expected);
    settle();
    display_.screenshot("panel_logs");

    // Closed and opened again: the same lines, still "Copied".
    close_panel();
    open_panel("button_logs", "Logs");
    EXPECT_EQ(last_facts()["log_lines"], 240);
    EXPECT_EQ(last_facts()["logs_copied"], true);

    ASSERT_TRUE(gui_->click("logs_clear"));
    ASSERT_TRUE(gui_->wait_for_fact("log_lines", 0));
    // Clearing the lines does not reset the copied flag.
    EXPECT_EQ(last_facts()["logs_copied"], true);
    ASSERT_TRUE(gui_->click("logs_copy"));
    // The flag is already true and cannot signal the second copy, so the clipboard itself is
    // polled until the earlier text has been replaced by nothing.
    ASSERT_TRUE(gui_->wait_for([this](const Frame&) { return clipboard().empty(); }));
    EXPECT_EQ(last_facts()["logs_copied"], true);
    EXPECT_TRUE(last_facts()["error"].is_null());
    settle();
    display_.screenshot("panel_logs_cleared");
}

TEST_F(GuiWindowPanels, AJournalThatCannotBeReadIsTheErrorLine) {
    const std::string reason = "Failed to open journal: Permission denied";
    start();
    open_gui({"ZARN_STAND_IN_JOURNAL_FAIL=" + reason + "\n"});
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    open_panel("button_logs", "Logs");
    const auto lines_before = last_facts()["log_lines"].get<std::size_t>();
    ASSERT_TRUE(gui_->click("logs_load"));
    // The matching frame is kept so that the error and the line count are checked in the same
    // frame.
    const auto failed = gui_->wait_for_fact("error", reason);
    ASSERT_TRUE(failed);
    // Only the error's own line was added.
    EXPECT_EQ((*failed)["facts"]["log_lines"], lines_before + 1);
    // Two periodic status refreshes later, the reason is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(last_facts()["error"], reason);
}

TEST_F(GuiWindowPanels, TrustCenterHandsTheTrustPageToXdgOpenAndReapsIt) {
    start();
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    open_panel("button_trust_center", "Trust Center");
    ASSERT_TRUE(gui_->click("trust_open"));
    // The predicate ignores the frame and rereads the record file, since the launched program
    // writes it at its own pace.
    ASSERT_TRUE(gui_->wait_for([&](const Frame&) { return !read_file(record_file_).empty(); }));
    // One call, with the page as its only argument.
    EXPECT_EQ(read_file(record_file_), "1\t" + site + "/trust.html\n");

    // The stand-in ends at once; an unreaped one would stay a zombie child of the GUI.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Reaping may lag behind the launch, so this polls for up to ten seconds. If a child is left,
    // the comparison below fails and prints its pid and state.
    while (!children_of(gui_->pid()).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(children_of(gui_->pid()), std::vector<std::string>{});
    EXPECT_TRUE(gui_->alive());
    EXPECT_TRUE(last_facts()["error"].is_null());
}

TEST_F(GuiWindowPanels, WithoutXdgOpenTheButtonDoesNothingVisible) {
    TempDir empty;
    start();
    open_gui({"PATH=" + empty.path().string()});
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    open_panel("button_trust_center", "Trust Center");
    // Taken after the panel has opened, so any difference later comes from the click on
    // "trust_open".
    const json before = last_facts();
    ASSERT_TRUE(gui_->click("trust_open"));
    settle();
    EXPECT_TRUE(gui_->alive());
    EXPECT_EQ(last_facts()["error"], before["error"]);
    EXPECT_EQ(last_facts()["log_lines"], before["log_lines"]);
    EXPECT_EQ(last_facts()["panel"], "Trust Center");
    EXPECT_FALSE(fs::exists(record_file_));
}

TEST_F(GuiWindowPanels, InviteFriendCopiesTheReferralLinkWithTheStoredCode) {
    start();
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    // Saved off the thread that draws: on the disk a moment after the first frames.
    json settings;
    ASSERT_TRUE(gui_->wait_for([&](const Frame&) {
        // With exceptions turned off, an empty or half-written file parses to a discarded value,
        // which is no object, and the wait goes on.
        settings = json::parse(read_file(home_ / "config" / "zarn-linux" / "ui-settings.json"), nullptr, false);
        return settings.is_object();
    }));
    const std::string link = site + "/buy?ref=" + settings["referral_code"].get<std::string>();
    open_panel("button_invite_friend", "Invite friend");
    EXPECT_EQ(last_facts()["referral_link"], link);
    ASSERT_TRUE(gui_->click("invite_copy"));
    // Polled because the click can return before the GUI has taken over the clipboard.
    ASSERT_TRUE(gui_->wait_for([&](const Frame&) { return clipboard() == link; })) << clipboard();
    EXPECT_TRUE(last_facts()["error"].is_null());
}

TEST_F(GuiWindowPanels, DiagnosticsShowTheDaemonsStateDisconnectedAndConnected) {
    auto listener = testing::listen_on_loopback();
    // The stored server points at this listener, so its address accepts connections once the
    // daemon connects later in the test.
    store(servers_file({server("Netherlands 3", "nl3.example", listener.target())}, 0));
    // First a daemon whose tunnel client is missing.
    start({}, dir_ / "no-such-client");
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    open_panel("button_diagnostics", "Diagnostics");
    // The whole object is compared, so an extra or missing row fails as well as a wrong value.
    const json disconnected = {{"Status", "disconnected"}, {"Server", "Netherlands 3"}, {"Public IP", "Unavailable"},
                               {"Duration", "--"},         {"Protocol", "HTTP2"},       {"Protection", "0%"},
                               {"Servers", "1"},           {"TrustTunnel", "missing"}};
    ASSERT_TRUE(gui_->wait_for_fact("diagnostics_rows", disconnected)) << last_facts()["diagnostics_rows"];

    // Then one with our stand-in client, connected behind the GUI's back.
    daemon_.kill();
    // The GUI stays open while the daemon is replaced, so it has to reach the new one by itself.
    // Started with the default client, the last row changes from "missing" to "available".
    start();
    const json reply = connect();
    ASSERT_EQ(reply["type"], "status") << reply;
    const json now = status_after("connecting");
    ASSERT_EQ(now["state"], "connected") << now;
    // Waits on the status alone and keeps that frame, so the other rows are checked as they stood
    // when the connection first showed.
    const auto shown = gui_->wait_for([](const Frame& f) {
        const json rows = f["facts"].value("diagnostics_rows", json());
        return rows.is_object() && rows.value("Status", "") == "connected";
    });
    ASSERT_TRUE(shown);
    json rows = (*shown)["facts"]["diagnostics_rows"];
    const std::string duration = rows["Duration"];
    // Accepts five characters such as "00:07". The value depends on timing, so its row is removed
    // before the exact comparison.
    EXPECT_TRUE(duration.size() == 5 && duration[2] == ':' && duration.starts_with("00:")) << duration;
    rows.erase("Duration");
    EXPECT_EQ(rows, (json{{"Status", "connected"},
                          {"Server", "Netherlands 3"},
                          {"Public IP", "Unavailable"},
                          {"Protocol", "HTTP2"},
                          {"Protection", std::to_string(now["protection_score"].get<int>()) + "%"},
                          {"Servers", "1"},
                          {"TrustTunnel", "available"}}));
    settle();
    display_.screenshot("panel_diagnostics_connected");
}

TEST_F(GuiWindowPanels, DiagnosticsRefreshAsksTheDaemonForEverything) {
    // Takes the real daemon's place on the socket and keeps the requests it receives, which lets
    // the test see what the GUI asks for.
    StandInServer daemon(socket_, status_line(unix_seconds()));
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("view", "Disconnected")) << gui_->stderr_text();
    open_panel("button_diagnostics", "Diagnostics");
    // The periodic refresh asks for the status and the diagnostics only; the server list
    // comes with the first refresh and with "Refresh".
    const auto server_lists = [&daemon] {
        return std::ranges::count_if(daemon.received(), [](const std::string& l) { return l.contains("\"servers\""); });
    };
    // Counted after the panel is open, so the first refresh is already included and only a further
    // server list request can raise the number.
    const auto before = server_lists();
    ASSERT_GE(before, 1);
    ASSERT_TRUE(gui_->click("panel_refresh"));
    EXPECT_TRUE(gui_->wait_for([&](const Frame&) { return server_lists() > before; }));
}

}  // namespace
}  // namespace zarn::e2e
