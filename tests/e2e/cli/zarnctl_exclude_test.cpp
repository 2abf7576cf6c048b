// zarnctl exclude and excluded against a real zarnd run as root, asked by root and by the
// ordinary user. The daemon runs in a network namespace of the test's own, where its
// nftables table and policy rules go; the cgroup is the machine's, so each test names a
// group of its own and removes it, and every process in it, at the end.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "connection_fixture.hpp"
#include "support/network_namespace.hpp"
#include "support/test_cgroup.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using testing::NetNamespace;
using testing::TestCgroup;

// nft lives in /usr/sbin, which the tests' clean PATH leaves out.
constexpr std::string_view root_path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string switched_off = "apps outside the VPN are turned off on this machine (ZARN_EXCLUSION=off)";

std::string command_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

class ZarnctlExclude : public Connection {
protected:
    void SetUp() override {
        if (auto why = testing::network_namespaces_unavailable()) GTEST_SKIP() << *why;
        const auto mount = TestCgroup::cgroup2_mount();
        if (!mount) GTEST_SKIP() << "no cgroup2 file system is mounted";
        group_.emplace(*mount);
        home_.emplace(NetNamespace::create("excl"));
        // The ordinary user reaches the socket through the test's directory.
        fs::permissions(dir_.path(), fs::perms(0755), fs::perm_options::replace);
    }

    void TearDown() override {
        for (const pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!group_) return;
        // Whatever else got into the group (it is this test's alone) goes too, so it can be removed.
        EXPECT_TRUE(group_->remove()) << "the group " << group_->dir() << " could not be removed";
    }

    // zarnd as root in the namespace through nsenter, which leaves the cgroup mounts in
    // view; its socket handed to the ordinary user.
    void start_daemon(Env more = {}) {
        Env env{std::string(root_path), group_->setting()};
        env.insert(env.end(), more.begin(), more.end());
        ASSERT_NO_FATAL_FAILURE(start_as(daemon_, env, stand_in_client, {}, home_->enter_prefix()));
        give_to_ordinary_user(socket_, fs::perms(0660));
    }

    std::vector<std::string> ctl(std::vector<std::string> words) const {
        words.insert(words.begin(), {"--socket", socket_.string()});
        return zarnctl(std::move(words));
    }
    RunResult as_user(std::vector<std::string> words, const Env& env = clean_env()) const {
        return run(as_ordinary_user(ctl(std::move(words))), env);
    }
    RunResult as_root(std::vector<std::string> words) const { return run(ctl(std::move(words)), clean_env()); }

    // A process of the test's, killed and reaped at the end.
    pid_t spawn(const std::vector<std::string>& argv) {
        const pid_t pid =
            spawn_logged(argv, clean_env(), dir_ / ("out-" + std::to_string(children_.size())), dir_ / "err");
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    std::optional<TestCgroup> group_;
    std::optional<NetNamespace> home_;
    std::vector<pid_t> children_;
};

// The command runs as zarnctl's own process, so it and what it starts are in the group
// from the start, as the same user, with the same environment, without the daemon's
// socket, and its exit status is zarnctl's. A command that cannot be run is reported as a
// shell would.
TEST_F(ZarnctlExclude, RunsTheCommandInTheGroupInItsOwnPlace) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    const RunResult ran = as_user({"exclude", "--", "/bin/sh", "-c",
                                   "cat /proc/self/cgroup; id -u; echo \"word: $ZARN_TEST_WORD\"; "
                                   "ls -l /proc/$$/fd; exit 7"},
                                  clean_env({"ZARN_TEST_WORD=kept"}));
    EXPECT_EQ(ran.status, 7) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_NE(ran.out.find("\n0::/" + group_->name() + "\n"), std::string::npos) << ran.out;
    const std::string uid = std::to_string(running_as_root() ? nobody_uid : ::getuid());
    EXPECT_NE(ran.out.find("\n" + uid + "\nword: kept\n"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("socket:"), std::string::npos) << "the command inherited a socket:\n" << ran.out;

    const fs::path not_a_program = dir_ / "not-a-program";
    std::ofstream(not_a_program) << "#!/bin/sh\n";
    fs::permissions(not_a_program, fs::perms(0644), fs::perm_options::replace);
    struct Unrunnable {
        std::string program;
        int status;
        std::string cause;
    };
    for (const Unrunnable& each : {Unrunnable{"/nonexistent/program", 127, "No such file or directory"},
                                   Unrunnable{"no-such-program-anywhere", 127, "No such file or directory"},
                                   Unrunnable{not_a_program.string(), 126, "Permission denied"}}) {
        SCOPED_TRACE(each.program);
        const RunResult failed = as_user({"exclude", "--", each.program, "an argument"});
        EXPECT_EQ(failed.status, each.status);
        EXPECT_EQ(failed.err, "Error: cannot run " + each.program + "\n\nCaused by:\n    " + each.cause + "\n");
        EXPECT_EQ(failed.out, "");
    }
}

// A refused exclude prints the daemon's error, exits with status 1 and runs nothing.
TEST_F(ZarnctlExclude, RefusalsArePrintedAndTheCommandNeverRuns) {
    const pid_t roots = spawn({"/bin/sleep", "60"});
    ASSERT_GT(roots, 0);
    std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
    std::uint64_t pid_max = 0;
    ASSERT_TRUE(pid_max_file >> pid_max);  // never a process's: they are all below it
    const fs::path marker = dir_ / "ran";

    struct Refusal {
        const char* name;
        bool switched_off;
        bool by_root;
        std::vector<std::string> words;
        std::string error;
    };
    const std::string root_sleep = std::to_string(roots);
    const std::vector<Refusal> refusals = {
        {"another user's process",
         false,
         false,
         {"exclude", "--pid", root_sleep},
         "process " + root_sleep + " is not yours: only root may move another user's process outside the VPN"},
        {"no such process",
         false,
         false,
         {"exclude", "--pid", std::to_string(pid_max)},
         "no process " + std::to_string(pid_max)},
        {"switched off, a command",
         true,
         false,
         {"exclude", "--", "/bin/sh", "-c", "touch " + marker.string()},
         switched_off},
        {"switched off, root's own process", true, true, {"exclude", "--pid", root_sleep}, switched_off},
    };
    for (const bool off : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(start_daemon(off ? Env{"ZARN_EXCLUSION=off"} : Env{}));
        for (const Refusal& refusal : refusals) {
            if (refusal.switched_off != off) continue;
            SCOPED_TRACE(refusal.name);
            const RunResult result = refusal.by_root ? as_root(refusal.words) : as_user(refusal.words);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "error: " + refusal.error + "\n");
            EXPECT_EQ(result.out, "");
            EXPECT_FALSE(fs::exists(marker)) << "the command ran";
        }
        if (off) {
            // `excluded` says why before anyone asks.
            const RunResult listed = as_user({"excluded"});
            EXPECT_EQ(listed.status, 0) << listed.err;
            const json reply = json::parse(listed.out, nullptr, false);
            EXPECT_EQ(reply, json({{"type", "excluded"}, {"apps", json::array()}, {"unavailable", switched_off}}))
                << listed.out;
        }
        ASSERT_EQ(daemon_.stop(SIGTERM), 0) << daemon_.stderr_text();
    }
    EXPECT_EQ(group_->processes(), std::vector<pid_t>{}) << "these processes were moved into the group";
}

// Root's sleep moved by root with --pid, the ordinary user's started through
// `exclude --`: the user's `excluded` lists only its own, root's lists both.
TEST_F(ZarnctlExclude, ExcludedListsTheCallersOwnAndRootSeesAll) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const pid_t roots = spawn({"/bin/sleep", "60"});
    ASSERT_GT(roots, 0);
    ASSERT_TRUE(eventually([&] { return command_name(roots) == "sleep"; }));
    const RunResult moved = as_root({"exclude", "--pid", std::to_string(roots)});
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out,
              "process " + std::to_string(roots) + " (sleep) is outside the VPN, and so is every process it starts\n");

    const pid_t users = spawn(as_ordinary_user(ctl({"exclude", "--", "/bin/sleep", "60"})));
    ASSERT_GT(users, 0);
    ASSERT_TRUE(eventually([&] { return command_name(users) == "sleep"; })) << read_file(dir_ / "err");

    const auto apps_seen = [&](const RunResult& listed) {
        EXPECT_EQ(listed.status, 0) << listed.err;
        const json reply = json::parse(listed.out, nullptr, false);
        EXPECT_EQ(reply.value("unavailable", json("missing")), json(nullptr)) << listed.out;
        std::vector<json> apps = reply.value("apps", std::vector<json>{});
        std::ranges::sort(apps, {}, [](const json& app) { return app.value("pid", 0); });
        return apps;
    };
    const json user_app{{"pid", users}, {"name", "sleep"}, {"uid", running_as_root() ? nobody_uid : ::getuid()}};
    const json root_app{{"pid", roots}, {"name", "sleep"}, {"uid", ::getuid()}};
    EXPECT_EQ(apps_seen(as_user({"excluded"})), std::vector<json>{user_app});
    std::vector<json> both{root_app, user_app};
    std::ranges::sort(both, {}, [](const json& app) { return app.value("pid", 0); });
    EXPECT_EQ(apps_seen(as_root({"excluded"})), both);
}

// Mistakes on the command line reach no daemon and run nothing: the command must come
// after "--", so that its own options are never read as zarnctl's.
TEST(ZarnctlExcludeUsage, MistakesAreUsageErrorsAndRunNothing) {
    TempDir dir;
    const fs::path marker = dir / "ran";
    const std::string touch = "/usr/bin/touch";
    struct Mistake {
        std::vector<std::string> words;
        std::string error;
    };
    const std::vector<Mistake> mistakes = {
        {{"exclude", touch, marker.string()}, "the command to run goes after --: zarnctl exclude -- CMD [ARGS...]"},
        {{"exclude"}, "exclude needs --pid PID, or -- and the command to run"},
        {{"exclude", "--"}, "exclude needs --pid PID, or -- and the command to run"},
        {{"exclude", "--pid", "1", "--", touch, marker.string()}, "exclude takes --pid or a command, not both"},
        {{"exclude", "--pid", "0x10"}, "--pid: '0x10' is not a process ID (decimal digits)"},
    };
    StandInServer server(dir / "zarnd.sock", R"({"type":"ok","message":"moved"})");
    for (const Mistake& mistake : mistakes) {
        SCOPED_TRACE(mistake.words.front() + " ... (" + std::to_string(mistake.words.size()) + " words)");
        std::vector<std::string> words{"--socket", server.path().string()};
        words.insert(words.end(), mistake.words.begin(), mistake.words.end());
        const RunResult result = run(zarnctl(words), clean_env());
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.starts_with("error: " + mistake.error + "\n\nUsage: zarnctl")) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(server.finish().empty()) << "a mistake reached the daemon";
    EXPECT_FALSE(fs::exists(marker)) << "the command ran";
}

}  // namespace
}  // namespace zarn::e2e
