// --version of every program: the project's one version, printed before anything is
// opened, so it answers with no daemon, no state directory and no display.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/build_settings.hpp"
#include "harness.hpp"

namespace zarn::e2e {
namespace {

TEST(Version, EachProgramPrintsItsNameAndTheProjectVersionAndOpensNothing) {
    TempDir dir;
    const fs::path state = dir / "state";  // does not exist: nothing may make it
    const fs::path socket = state / "zarnd.sock";
    const std::vector<std::pair<std::string, fs::path>> programs = {
        {"zarnd", zarnd_path()},
        {"zarnctl", zarnctl_path()},
#ifdef ZARN_E2E_ZARN_UI
        {"zarn_ui", ZARN_E2E_ZARN_UI},  // DISPLAY is not set: a window could not open
#endif
    };
    for (const auto& [name, path] : programs) {
        SCOPED_TRACE(name);
        const RunResult result =
            run({path.string(), "--version"},
                clean_env({"ZARN_STATE_DIR=" + state.string(), "ZARN_SOCKET_PATH=" + socket.string()}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, name + " " + std::string(build_settings::version) + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(state));
    }
}

// A path option with an empty value would take the next word as its path (`--socket=
// --unblock` started a whole daemon on a socket named "--unblock"): refused, as a value
// that starts with '-' is, before anything is opened.
TEST(Version, PathOptionsRefuseAnEmptyValueAndAnOptionInItsPlace) {
    TempDir dir;
    const fs::path state = dir / "state";  // does not exist: nothing may make it
    struct Case {
        fs::path program;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {zarnd_path(), {"--socket=", "--unblock"}, "error: --socket: an empty path names no file"},
        {zarnd_path(), {"--socket", "--unblock"}, "error: --socket: '--unblock' looks like an option, not a path"},
        {zarnd_path(), {"--state-dir="}, "error: --state-dir: an empty path names no file"},
        {zarnd_path(), {"--trusttunnel", ""}, "error: --trusttunnel: an empty path names no file"},
        {zarnd_path(), {"--state-dir", "-x"}, "error: --state-dir: '-x' looks like an option, not a path"},
        {zarnctl_path(), {"--socket=", "status"}, "error: --socket: an empty path names no file"},
        {zarnctl_path(),
         {"--state-dir=", "--socket", "x", "status"},
         "error: --state-dir: an empty path names no file"},
        {zarnctl_path(), {"--socket", "--state-dir", "x", "status"}, "error: --socket: '--state-dir' looks like"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{c.program.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.program.filename().string() + " " + c.args.front());
        const RunResult result = run(argv, clean_env({"ZARN_STATE_DIR=" + state.string()}));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.says)) << result.err;
        EXPECT_FALSE(fs::exists(state));
        EXPECT_FALSE(fs::exists("--unblock"));
    }
}

#ifdef ZARN_E2E_ZARN_UI
// The window takes no other argument: a stray one is a usage error, not an ignored word.
TEST(Version, TheWindowRefusesAnArgumentItDoesNotKnow) {
    const std::vector<std::vector<std::string>> cases = {{"--versoin"}, {"--version", "extra"}};
    for (const auto& args : cases) {
        std::vector<std::string> argv{ZARN_E2E_ZARN_UI};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult result = run(argv, clean_env());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("error: unexpected argument '" + args.back() + "'"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Usage: zarn_ui"), std::string::npos) << result.err;
    }
}
#endif

}  // namespace
}  // namespace zarn::e2e
