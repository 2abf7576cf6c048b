// The default paths, with no --state-dir or --socket: an ordinary user's daemon and CLI
// meet in the user's own state directory; root's meet at the system socket.
// ctest never runs these side by side (see CMakeLists.txt): the root test creates the
// system socket, and its mere presence changes where ordinary users look.

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.hpp"

namespace zarn::e2e {
namespace {

const fs::path system_socket = "/run/zarn/zarnd.sock";

bool system_socket_present() {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(system_socket, ignored));
}

struct Entry {
    bool exists = false;
    bool is_socket = false;
    bool is_dir = false;
    unsigned mode = 0;
    uid_t owner = 0;
};

Entry inspect(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    return {true, S_ISSOCK(info.st_mode), S_ISDIR(info.st_mode), info.st_mode & 07777u, info.st_uid};
}

TEST(SystemPaths, AnOrdinaryUsersDaemonAndCliMeetInTheUsersStateDirectory) {
    if (system_socket_present()) GTEST_SKIP() << system_socket << " exists, so ordinary users' clients would use it";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    const fs::path home = dir / "home";
    fs::create_directory(home);
    give_to_ordinary_user(home, fs::perms(0700));
    const fs::path state = home / ".config/zarn-linux";
    const fs::path socket = state / "zarnd.sock";
    const Env env = clean_env({"HOME=" + home.string()});

    Daemon daemon;
    ASSERT_TRUE(daemon.start(as_ordinary_user({zarnd_path()}), env, socket, dir.path()));
    const Entry state_entry = inspect(state);
    EXPECT_TRUE(state_entry.is_dir);
    EXPECT_EQ(state_entry.mode, 0700u);
    const Entry socket_entry = inspect(socket);
    EXPECT_TRUE(socket_entry.is_socket);
    EXPECT_EQ(socket_entry.mode, 0660u);
    if (running_as_root()) {
        EXPECT_EQ(socket_entry.owner, nobody_uid);
    }

    struct Client {
        const char* name;
        std::vector<std::string> args;
        Env env;
    };
    const std::vector<Client> clients = {
        {"HOME only", {"status"}, env},
        {"ZARN_STATE_DIR", {"status"}, clean_env({"ZARN_STATE_DIR=" + state.string()})},
        {"--state-dir", {"--state-dir", state, "status"}, clean_env()},
    };
    for (const Client& client : clients) {
        SCOPED_TRACE(client.name);
        std::vector<std::string> argv{zarnctl_path()};
        argv.insert(argv.end(), client.args.begin(), client.args.end());
        expect_status_printed(run(as_ordinary_user(argv), client.env), daemon);
    }

    // The socket named after another state directory: where it looked is in the report.
    const fs::path other = dir / "other";
    const RunResult elsewhere =
        run(as_ordinary_user({zarnctl_path(), "status"}), clean_env({"ZARN_STATE_DIR=" + other.string()}));
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(elsewhere.err, "Error: zarnd is not reachable at " + (other / "zarnd.sock").string() +
                                 "\n\nCaused by:\n    No such file or directory\n");
    EXPECT_EQ(elsewhere.out, "");
}

// What is in `dir`, for a report.
std::string entries_of(const fs::path& dir) {
    std::string names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) names += " " + entry.path().filename().string();
    if (error) return " (cannot list it: " + error.message() + ")";
    return names.empty() ? " nothing" : names;
}

// Puts /run/zarn back as it was once `daemon` has exited (until then it may still
// remove or make its socket): the socket goes, and the directory too if we made it.
// Whatever keeps the directory from going is a failure, with what is in it: a directory
// left behind makes scripts/package-test refuse to run.
class SystemSocketCleanup {
public:
    SystemSocketCleanup(Daemon& daemon, bool remove_directory) : daemon_(daemon), remove_directory_(remove_directory) {}
    ~SystemSocketCleanup() {
        (void)daemon_.stop(SIGTERM);  // reaped when this returns, killed if it would not end
        std::error_code error;
        fs::remove(system_socket, error);
        if (error) ADD_FAILURE() << "cannot remove " << system_socket << ": " << error.message();
        if (!remove_directory_) return;
        const fs::path dir = system_socket.parent_path();
        // Something of another test's may be on its way out: give it a moment, never longer.
        const bool removed = eventually(
            [&] {
                fs::remove(dir, error);
                return !error && !fs::exists(dir);
            },
            std::chrono::seconds(5));
        if (!removed)
            ADD_FAILURE() << "cannot remove " << dir << ": " << error.message() << "; in it:" << entries_of(dir);
    }
    SystemSocketCleanup(const SystemSocketCleanup&) = delete;
    SystemSocketCleanup& operator=(const SystemSocketCleanup&) = delete;

private:
    Daemon& daemon_;
    bool remove_directory_;
};

TEST(SystemPaths, RootsDaemonAndCliMeetAtTheSystemSocket) {
    if (!running_as_root()) GTEST_SKIP() << "only root serves the system socket";
    if (system_socket_present() && connects(system_socket))
        GTEST_SKIP() << "a live zarnd already serves " << system_socket;

    const bool directory_existed = fs::exists(system_socket.parent_path());
    TempDir dir;  // outlives the daemon
    Daemon daemon;
    SystemSocketCleanup cleanup(daemon, !directory_existed);
    if (directory_existed) {
        // A leftover of some earlier run: the daemon must replace it.
        fs::remove(system_socket);
        std::ofstream(system_socket) << "stale\n";
    }

    const fs::path home = dir / "home";
    fs::create_directory(home);
    const Env env = clean_env({"HOME=" + home.string()});
    ASSERT_TRUE(daemon.start({zarnd_path()}, env, system_socket, dir.path()));
    const Entry socket_entry = inspect(system_socket);
    EXPECT_TRUE(socket_entry.is_socket);
    EXPECT_EQ(socket_entry.mode, 0660u);
    const Entry state_entry = inspect(home / ".config/zarn-linux");
    EXPECT_TRUE(state_entry.is_dir);
    EXPECT_EQ(state_entry.mode, 0700u);
    EXPECT_FALSE(fs::exists(home / ".config/zarn-linux/zarnd.sock"));

    expect_status_printed(run({zarnctl_path(), "status"}, env), daemon);
}

}  // namespace
}  // namespace zarn::e2e
