// zarnd's files (state directory and socket) and how it starts or refuses to start.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.hpp"

namespace zarn::e2e {
namespace {

// Runs the real zarnd binary against paths inside a temporary directory and judges it from
// outside. Where start-up should succeed, a test starts a Daemon, has this helper check the type
// and mode of the state directory and socket, then asks for a status to prove that the socket is
// served. Where start-up should fail, or only print help, a test uses run and compares exit
// status, stderr and stdout. The failure tests break one thing at a time, so the message can be
// tied to its cause.
void expect_prepared(const fs::path& state_dir, const fs::path& socket) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a proper directory or socket fails the
    // type checks. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::lstat(state_dir.c_str(), &info), 0) << state_dir;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type but keeps setuid, setgid and sticky along with the permission
    // bits, so 02700 would fail here too.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << std::oct << (info.st_mode & 07777);

    ASSERT_EQ(::lstat(socket.c_str(), &info), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u) << std::oct << (info.st_mode & 07777);
}

TEST(DaemonFiles, RestrictsAnExistingStateDirectoryAndReplacesAFileAtTheSocketPath) {
    TempDir dir;
    fs::create_directory(dir / "state");
    // Set explicitly because create_directory is subject to the umask: under 077 the directory
    // would already be 0700 and the test would prove nothing.
    fs::permissions(dir / "state", fs::perms(0755), fs::perm_options::replace);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the daemon starts.
    std::ofstream(dir / "zarnd.sock") << "left over\n";

    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    expect_prepared(dir / "state", dir / "zarnd.sock");
    expect_answers_status(daemon);
}

TEST(DaemonFiles, CreatesMissingParentsOfTheStateDirectoryAndTheSocket) {
    TempDir dir;
    const fs::path state = dir / "a/b/state";
    const fs::path socket = dir / "x/y/z/zarnd.sock";
    Daemon daemon;
    ASSERT_TRUE(daemon.start({zarnd_path(), "--state-dir", state, "--socket", socket, "--trusttunnel", "/nonexistent"},
                             clean_env(), socket, dir.path()));
    expect_prepared(state, socket);
    expect_answers_status(daemon);
}

TEST(DaemonFiles, ReportsAPathItCannotCreateAndExitsWithStatusOne) {
    TempDir dir;
    // A regular file used as a path component gives ENOTDIR even to root, whereas a directory made
    // unwritable would not stop root.
    std::ofstream(dir / "file") << "not a directory\n";
    struct Case {
        const char* name;
        fs::path state_dir;
        fs::path socket;
    };
    const std::vector<Case> cases = {
        {"socket under a regular file", dir / "state", dir / "file/sub/zarnd.sock"},
        {"state directory under a regular file", dir / "file/state", dir / "zarnd.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result =
            run({zarnd_path(), "--state-dir", c.state_dir, "--socket", c.socket, "--trusttunnel", "/nonexistent"},
                clean_env());
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        EXPECT_NE(result.err.find("Not a directory"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// A file of the state directory that start-up must read or create is a directory: the
// report names it, and no socket is made.
TEST(DaemonFiles, ReportsAStateFileItCannotUseAndExitsWithStatusOne) {
    struct Case {
        const char* in_the_way;
        std::string report;  // after the state directory's path is put for STATE
    };
    const std::vector<Case> cases = {
        {"zarnd.lock", "Error: cannot open the instance lock STATE/zarnd.lock\n\nCaused by:\n    Is a directory\n"},
        {"tunnel_client.pid",
         "Error: cannot read the record of the tunnel client\n\nCaused by:\n"
         "    cannot read STATE/tunnel_client.pid: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_the_way);
        TempDir dir;
        const fs::path state = dir / "state";
        // Creates the state directory as well as the obstacle in it. The obstacle takes the file's
        // own name, so opening it for writing or reading it fails with EISDIR.
        fs::create_directories(state / c.in_the_way);
        const RunResult result =
            run({zarnd_path(), "--state-dir", state, "--socket", dir / "zarnd.sock", "--trusttunnel", "/nonexistent"},
                clean_env());
        std::string report = c.report;
        // Replaces the first STATE only, so each report must contain it exactly once; without it,
        // find returns npos and replace throws.
        report.replace(report.find("STATE"), 5, state.string());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, report);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(dir / "zarnd.sock"));
    }
}

// Too few descriptors for the event loop's own: zarnd says what it could not build. The
// lowest limits fail earlier, on a state file, so a few are tried. Descriptors the test
// runner leaves open are closed first: each would take one from the limit.
TEST(DaemonFiles, ReportsAnEventLoopItCannotBuild) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own, so the limits that matter move";
#endif
    const std::string runtime_failure =
        "Failed building the Runtime (the I/O event loop with its signal handling, its worker threads and its "
        "file-work threads): ";
    int runtime_failures = 0;
    // The limit is one above the highest usable descriptor number. With 0, 1 and 2 taken, 5 leaves
    // two descriptors (3 and 4) and 8 leaves five (3 to 7).
    for (int limit = 5; limit <= 8; ++limit) {
        SCOPED_TRACE(limit);
        TempDir dir;
        // After -c and the script, the shell takes zarnd's path as $0 and the remaining arguments
        // as $@. The final exec keeps the lowered limit and makes the exit status zarnd's own.
        // Plain ulimit -n lowers the hard limit as well as the soft one.
        const std::string limited =
            "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-; ulimit -n " + std::to_string(limit) + "; exec \"$0\" \"$@\"";
        const RunResult result = run({"/bin/sh", "-c", limited, zarnd_path(), "--state-dir", dir / "state", "--socket",
                                      dir / "zarnd.sock", "--trusttunnel", "/nonexistent"},
                                     clean_env());
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.starts_with("Error: ") || result.err.starts_with(runtime_failure)) << result.err;
        EXPECT_TRUE(result.err.ends_with("Too many open files\n")) << result.err;
        if (result.err.starts_with(runtime_failure)) ++runtime_failures;
        EXPECT_FALSE(fs::exists(dir / "zarnd.sock"));
    }
    // Without this the loop could pass with every limit failing on a state file, and the event
    // loop's message would go untested.
    EXPECT_GT(runtime_failures, 0);
}

TEST(DaemonFiles, CommandLineUsageAndHelp) {
    TempDir dir;
    // Should a bad command line be taken anyway, the daemon still stays inside `dir`.
    const Env env =
        clean_env({"ZARN_STATE_DIR=" + (dir / "state").string(), "ZARN_SOCKET_PATH=" + (dir / "zarnd.sock").string()});
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, 2},
        {{"surplus"}, 2},
        {{"--socket"}, 2},
        {{"--help"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{zarnd_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front());
        const RunResult result = run(argv, env);
        EXPECT_EQ(result.status, c.status);
        // Help belongs on stdout with stderr empty; a usage error is the reverse, so scripts
        // reading stdout never see it.
        if (c.status == 0) {
            EXPECT_NE(result.out.find("ZARN Linux daemon"), std::string::npos) << result.out;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err, "");
        }
    }
    // One check after the loop is enough for all cases, since they share one environment and
    // therefore one socket path.
    EXPECT_FALSE(fs::exists(dir / "zarnd.sock"));
}

}  // namespace
}  // namespace zarn::e2e
