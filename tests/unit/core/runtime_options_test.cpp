/*
 * Checks how the state directory, socket path and client program are chosen from command-line
 * values, environment variables and defaults, and how file names are joined to the state
 * directory. Instead of changing the real environment, the tests fill a plain struct with
 * variables, user id, database home and system socket path, and turn it into the PathContext that
 * the resolving functions take. One table drives RuntimeOptions::from_env through the order of
 * precedence. The choice of default socket also depends on what exists on disk, so that rule is
 * checked against a temporary directory.
 */
#include "core/runtime_options.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zarn {
namespace {
namespace fs = std::filesystem;

// The defaults describe an ordinary user, so a case names only what it changes. Designated
// initialisers must follow the declaration order of the fields.
struct FakeProcess {
    std::map<std::string, std::string> environment;
    uid_t euid = 1000;
    std::optional<std::string> database_home = "/home/db";
    fs::path system_socket = "/nonexistent/zarn/zarnd.sock";

    // The lambdas hold their own copies, so the returned context does not follow later changes to
    // this object. A variable set to the empty string comes back as a present value, while one
    // missing from the map gives nullopt; the cases with empty variables depend on that
    // difference.
    PathContext context() const {
        return PathContext{
            .variable = [env = environment](const char* name) -> std::optional<std::string> {
                if (auto it = env.find(name); it != env.end()) return it->second;
                return std::nullopt;
            },
            .effective_uid = euid,
            .user_database_home = [home = database_home] { return home; },
            .system_socket = system_socket,
        };
    }
};

// An absent member means that the option was not given on the command line; `{}` leaves out all
// three.
struct Given {
    std::optional<fs::path> state_dir, socket, client;
};

TEST(RuntimeOptions, ResolvesCommandLineOverEnvironmentOverDefault) {
    struct Case {
        const char* name;
        FakeProcess process;
        Given given;
        RuntimeOptions expected;
    };
    // The expected values are state directory, socket and client, in that order. The default
    // socket follows the state directory already resolved: ZARN_STATE_DIR=/tmp/s alone gives
    // /tmp/s/zarnd.sock. An empty HOME is skipped in favour of the database home, whereas an empty
    // ZARN_STATE_DIR is used as it stands and leaves the bare name zarnd.sock.
    const Case cases[] = {
        {"root defaults: system socket even when its directory is missing",
         {.environment = {{"HOME", "/root"}}, .euid = 0},
         {},
         {"/root/.config/zarn-linux", "/nonexistent/zarn/zarnd.sock", "trusttunnel_client"}},
        {"ordinary user without a system socket: socket in the state directory",
         {.environment = {{"HOME", "/home/ann"}}},
         {},
         {"/home/ann/.config/zarn-linux", "/home/ann/.config/zarn-linux/zarnd.sock", "trusttunnel_client"}},
        {"state directory from the environment moves the user socket",
         {.environment = {{"HOME", "/home/ann"}, {"ZARN_STATE_DIR", "/tmp/s"}}},
         {},
         {"/tmp/s", "/tmp/s/zarnd.sock", "trusttunnel_client"}},
        {"command line wins over the environment",
         {.environment = {{"ZARN_STATE_DIR", "/env/state"},
                          {"ZARN_SOCKET_PATH", "/env/sock"},
                          {"ZARN_TRUSTTUNNEL_CLIENT", "/env/client"}}},
         {"/cli/state", "/cli/sock", "/cli/client"},
         {"/cli/state", "/cli/sock", "/cli/client"}},
        {"socket variable used as is, for root too",
         {.environment = {{"HOME", "/root"}, {"ZARN_SOCKET_PATH", "rel/s.sock"}}, .euid = 0},
         {},
         {"/root/.config/zarn-linux", "rel/s.sock", "trusttunnel_client"}},
        {"empty state directory variable counts, as the empty path",
         {.environment = {{"HOME", "/home/ann"}, {"ZARN_STATE_DIR", ""}}},
         {},
         {"", "zarnd.sock", "trusttunnel_client"}},
        {"relative XDG_CONFIG_HOME is ignored",
         {.environment = {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg/dir"}}},
         {},
         {"/home/ann/.config/zarn-linux", "/home/ann/.config/zarn-linux/zarnd.sock", "trusttunnel_client"}},
        {"absolute XDG_CONFIG_HOME is used",
         {.environment = {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/xdg"}}},
         {},
         {"/xdg/zarn-linux", "/xdg/zarn-linux/zarnd.sock", "trusttunnel_client"}},
        {"empty HOME falls back to the user database",
         {.environment = {{"HOME", ""}}},
         {},
         {"/home/db/.config/zarn-linux", "/home/db/.config/zarn-linux/zarnd.sock", "trusttunnel_client"}},
        {"no home at all: the working directory",
         {.environment = {}, .database_home = std::nullopt},
         {},
         {"./zarn-linux", "./zarn-linux/zarnd.sock", "trusttunnel_client"}},
        {"empty client variable counts",
         {.environment = {{"HOME", "/h"}, {"ZARN_TRUSTTUNNEL_CLIENT", ""}}},
         {},
         {"/h/.config/zarn-linux", "/h/.config/zarn-linux/zarnd.sock", ""}},
    };
    for (const auto& c : cases) {
        const RuntimeOptions resolved =
            RuntimeOptions::from_env(c.given.state_dir, c.given.socket, c.given.client, c.process.context());
        EXPECT_EQ(resolved.state_dir, c.expected.state_dir) << c.name;
        EXPECT_EQ(resolved.socket_path, c.expected.socket_path) << c.name;
        EXPECT_EQ(resolved.trusttunnel_client, c.expected.trusttunnel_client) << c.name;
    }
}

TEST(RuntimeOptions, OrdinaryUserPicksTheSystemSocketOnceAnyFileIsThere) {
    const testing::TempDir dir;
    FakeProcess process{.environment = {{"ZARN_STATE_DIR", "/tmp/s"}}, .system_socket = dir / "zarnd.sock"};

    // This must run before the file is created: both calls use the same inputs, so only the file
    // on disk can change the answer.
    EXPECT_EQ(default_socket_path("/tmp/s", process.context()), "/tmp/s/zarnd.sock");
    // The temporary stream is destroyed at the end of the statement, so the file exists by the
    // next call. Its content shows that presence decides, not whether the path is a real socket.
    std::ofstream(dir / "zarnd.sock") << "not a socket";
    EXPECT_EQ(default_socket_path("/tmp/s", process.context()), dir / "zarnd.sock");
}

TEST(RuntimeOptions, FilesJoinTheStateDirectory) {
    EXPECT_EQ(config_path("/var/z"), "/var/z/config.toml");
    // A trailing slash adds no second separator, and an empty directory leaves a plain relative
    // name.
    EXPECT_EQ(servers_path("/var/z/"), "/var/z/servers.json");
    EXPECT_EQ(servers_path(""), "servers.json");
}

}  // namespace
}  // namespace zarn
