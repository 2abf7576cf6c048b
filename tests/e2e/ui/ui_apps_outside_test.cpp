// "Apps outside VPN" in the real window on a virtual display, against a real zarnd that
// runs as root in a network namespace of the test's own (its table and policy rules stay
// there) with a cgroup group named for this test alone, removed at the end with every
// process it held. Skipped where namespaces or cgroup v2 are not to be had.

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connection_fixture.hpp"
#include "gui_session.hpp"
#include "support/network_namespace.hpp"
#include "support/test_cgroup.hpp"

namespace zarn::e2e {
namespace {

using nlohmann::json;
using testing::NetNamespace;
using testing::TestCgroup;

// nft and ip live in /usr/sbin, which the tests' clean PATH leaves out.
const std::string root_path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const Rgb amber{255, 180, 83};

std::string command_line_of(pid_t pid) {
    std::string text = testing::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

class GuiWindowAppsOutside : public Connection {
protected:
    void SetUp() override {
        if (auto why = testing::network_namespaces_unavailable()) GTEST_SKIP() << *why;
        const auto mount = TestCgroup::cgroup2_mount();
        if (!mount) GTEST_SKIP() << "no cgroup2 file system is mounted";
        ASSERT_TRUE(display_.started());
        group_.emplace(*mount);
        namespace_.emplace(NetNamespace::create("apps"));
    }

    void TearDown() override {
        gui_.reset();  // the GUI first: it reaps what it started
        if (outside_pid_ > 0) {
            ::kill(outside_pid_, SIGKILL);
            ::waitpid(outside_pid_, nullptr, 0);
        }
        if (!group_ || !fs::exists(group_->dir())) return;
        // Everything still in the group was started by this test.
        EXPECT_TRUE(group_->remove()) << group_->dir() << " still holds " << group_->processes().size() << " processes";
    }

    void start_daemon(Env settings = {}) {
        Env env{root_path, group_->setting()};
        env.insert(env.end(), settings.begin(), settings.end());
        start(env, stand_in_client, {}, namespace_->enter_prefix());
    }

    GuiProcess& open_gui() {
        gui_ = std::make_unique<GuiProcess>(display_, home_, socket_, Env{"PATH=/usr/bin:/bin"});
        return *gui_;
    }

    void open_panel() {
        ASSERT_TRUE(gui_->click("apps_card"));
        ASSERT_TRUE(gui_->wait_for([](const Frame& f) {
            return f["facts"].value("panel", json()) == "Apps outside VPN" && f["items"].contains("apps_launch");
        })) << gui_->stderr_text();
        settle();
    }

    // A few more frames: a new window is measured in its first frame and shown after, and
    // one that grows takes its new size a frame after its content.
    void settle() {
        int drawn = 0;
        gui_->wait_for([&](const Frame&) { return ++drawn >= 3; }, std::chrono::seconds(5));
    }

    // The apps the panel lists, as [name, pid] pairs, once `wanted` holds of them.
    std::optional<json> listed_when(const std::function<bool(const json&)>& wanted) {
        const auto frame = gui_->wait_for([&](const Frame& f) {
            const json apps = f["facts"].value("excluded_apps", json());
            return apps.is_array() && wanted(apps);
        });
        if (!frame) return std::nullopt;
        return (*frame)["facts"]["excluded_apps"];
    }

    // Types `text` into the panel's command field and waits until the field holds it.
    void type_command(const std::string& text) {
        ASSERT_TRUE(gui_->click("apps_command"));
        ASSERT_EQ(display_.x_command({"/usr/bin/xdotool", "type", "--delay", "20", text}).status, 0);
        ASSERT_TRUE(gui_->wait_for_fact("launch_text_length", text.size()));
    }

    bool in_group(pid_t pid) const {
        const std::string cgroup = testing::read_file(fs::path("/proc") / std::to_string(pid) / "cgroup");
        return cgroup.find("/" + group_->name() + "\n") != std::string::npos;
    }

    // The box of a traced item on the screen, wheeled into view first.
    std::array<int, 4> on_screen(const std::string& item) {
        EXPECT_TRUE(gui_->scroll_into_view(item)) << item;
        // A frame or two with the pointer where it is.
        int drawn = 0;
        gui_->wait_for([&](const Frame&) { return ++drawn >= 3; }, std::chrono::seconds(2));
        const auto box = gui_->item_box(item);
        EXPECT_TRUE(box) << item;
        if (!box) return {0, 0, 0, 0};
        const auto [x, y] = gui_->window_origin();
        return {x + static_cast<int>((*box)[0]), y + static_cast<int>((*box)[1]), static_cast<int>((*box)[2]),
                static_cast<int>((*box)[3])};
    }

    VirtualDisplay display_;
    TempDir home_;
    std::unique_ptr<GuiProcess> gui_;
    std::optional<NetNamespace> namespace_;
    std::optional<TestCgroup> group_;
    pid_t outside_pid_ = -1;  // the zarnctl the test starts itself
};

TEST_F(GuiWindowAppsOutside, ListsAnAppExcludedWithZarnctlAndLaunchesATypedCommandOutside) {
    start_daemon();
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("apps_card", "Available")) << gui_->stderr_text();

    outside_pid_ = spawn_logged(zarnctl({"--socket", socket_.string(), "exclude", "--", "sleep", "60"}), clean_env(),
                                dir_ / "exclude.out", dir_ / "exclude.err");
    ASSERT_GT(outside_pid_, 0);
    // The card counts it, and the panel names it with its PID.
    ASSERT_TRUE(gui_->wait_for_fact("apps_card", "1 app running"))
        << testing::read_file(dir_ / "exclude.err") << gui_->stderr_text();
    EXPECT_TRUE(in_group(outside_pid_));
    on_screen("apps_card");
    display_.screenshot("apps_card_one_running");
    open_panel();
    const auto first = listed_when([](const json& apps) { return apps.size() == 1; });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, json::array({json::array({"sleep", outside_pid_})}));

    // A command that is not there: the daemon takes the process, which then cannot run it.
    type_command("no-such-program-33");
    ASSERT_TRUE(gui_->click("apps_launch"));
    const auto failed = gui_->wait_for([](const Frame& f) { return f["facts"]["launch_error"].is_string(); });
    ASSERT_TRUE(failed) << gui_->stderr_text();
    EXPECT_EQ((*failed)["facts"]["launch_error"], "cannot run no-such-program-33: No such file or directory");
    settle();  // the window grows to the new line a frame later
    display_.screenshot("apps_panel_launch_failed");
    ASSERT_TRUE(gui_->click("apps_command"));
    // Keys are held until a frame has seen them: the toolkit reads keys as they are at
    // each frame, so a press and release between two frames (a slow one) is never seen.
    ASSERT_EQ(display_.x_command({"/usr/bin/xdotool", "keydown", "ctrl+a", "sleep", "0.5", "keyup", "ctrl+a"}).status,
              0);
    ASSERT_EQ(display_.x_command({"/usr/bin/xdotool", "keydown", "BackSpace"}).status, 0);
    const bool cleared = gui_->wait_for_fact("launch_text_length", 0).has_value();
    ASSERT_EQ(display_.x_command({"/usr/bin/xdotool", "keyup", "BackSpace"}).status, 0);
    ASSERT_TRUE(cleared);

    // Quoted words, and a line on standard error that lands where the GUI's own do
    // rather than on the pipe that carried zarnctl's answer.
    const std::string command = "sh -c 'echo launched-33 >&2; exec sleep 61'";
    type_command(command);
    ASSERT_TRUE(gui_->click("apps_launch"));
    const auto both = listed_when([](const json& apps) { return apps.size() == 2; });
    ASSERT_TRUE(both) << gui_->stderr_text();
    pid_t launched = -1;
    for (const json& app : *both)
        if (app[1] != outside_pid_) launched = app[1].get<pid_t>();
    ASSERT_GT(launched, 0);
    EXPECT_EQ(command_line_of(launched), "sleep 61");
    EXPECT_TRUE(in_group(launched));
    EXPECT_NE(gui_->stderr_text().find("launched-33\n"), std::string::npos) << gui_->stderr_text();
    EXPECT_EQ(gui_->frames().back()["facts"]["launch_error"], json());
    EXPECT_TRUE(gui_->wait_for_fact("launch_text_length", 0));
    EXPECT_TRUE(gui_->wait_for_fact("apps_card", "2 apps running"));
    settle();
    display_.screenshot("apps_panel_two_running");

    // The daemon's own list says the same.
    const json listed = exchange({{"type", "excluded"}});
    std::vector<std::uint64_t> pids;
    for (const json& app : listed["apps"]) pids.push_back(app["pid"]);
    std::ranges::sort(pids);
    std::vector<std::uint64_t> expected{static_cast<std::uint64_t>(outside_pid_), static_cast<std::uint64_t>(launched)};
    std::ranges::sort(expected);
    EXPECT_EQ(pids, expected) << listed.dump();
}

TEST_F(GuiWindowAppsOutside, SwitchedOffTheCardAndThePanelSayWhyInAmberAndNothingLaunches) {
    start_daemon({"ZARN_EXCLUSION=off"});
    open_gui();
    ASSERT_TRUE(gui_->wait_for_fact("apps_card", "Off")) << gui_->stderr_text();
    EXPECT_EQ(gui_->frames().back()["facts"]["apps_card_warning"], true);
    const auto card = on_screen("apps_card");
    // The word is small: blended into the card at its edges, it never stands quite pure.
    EXPECT_TRUE(display_.capture("apps_card_off").contains(card[0], card[1], card[2], card[3], amber, 48));

    open_panel();
    const auto refused = gui_->wait_for([](const Frame& f) { return f["facts"]["apps_refusal"].is_string(); });
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["facts"]["apps_refusal"].get<std::string>().find("ZARN_EXCLUSION=off"), std::string::npos)
        << (*refused)["facts"]["apps_refusal"];
    EXPECT_EQ((*refused)["facts"]["apps_launch_enabled"], false);
    const auto reason = on_screen("apps_refusal");
    EXPECT_TRUE(display_.capture("apps_panel_off").contains(reason[0], reason[1], reason[2], reason[3], amber, 24));

    // The button does nothing: no process joins the group.
    type_command("sleep 62");
    ASSERT_TRUE(gui_->click("apps_launch"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(gui_->frames().back()["facts"]["launch_text_length"], 8);
    EXPECT_TRUE(!fs::exists(group_->dir()) || group_->processes().empty());
}

}  // namespace
}  // namespace zarn::e2e
