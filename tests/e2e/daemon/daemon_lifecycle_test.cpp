// How zarnd starts and stops around its files and its tunnel client: a clean stop on
// SIGTERM/SIGINT, what a killed run left cleared at the next start, one daemon per
// state directory and socket, no link written through, no umask that opens a file to
// others, and no partial secret left by a full disk.

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "connection_fixture.hpp"
#include "harness.hpp"
#include "support/link_builder.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

// Whether `pid` names a process that still runs. From /proc: an orphan whose new
// parent does not reap it stays a zombie, which kill(pid, 0) would still find.
bool runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls until `pid` no longer runs; an upper bound only against a hang.
bool ends(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (runs(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !runs(pid);
}

std::string tt_link_for_test() {
    return testing::tt_link(testing::KeyedPayload{{1, "vpn1.example"}, {2, "10.9.0.1"}, {5, "alice"}, {6, "s3cret"}});
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

class Lifecycle : public Connection {
protected:
    // Starts a client through a connect and returns its PID once it runs.
    pid_t connect_client() {
        store(servers_file({server("up", "up.example", reachable_.target())}));
        EXPECT_EQ(connect()["state"], "connecting");
        EXPECT_EQ(starts_when(1).size(), 1u);
        return started_pid();
    }

    testing::LoopbackListener reachable_ = testing::listen_on_loopback();
};

TEST_F(Lifecycle, TermAndIntBringTheTunnelDownAndRemoveTheSocket) {
    struct Case {
        int signal;
        bool connected;
    };
    for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGTERM, false}}) {
        SCOPED_TRACE(::sigabbrev_np(c.signal) + std::string(c.connected ? " connected" : " idle"));
        start();
        const pid_t client = c.connected ? connect_client() : -1;
        ASSERT_TRUE(!c.connected || runs(client));

        EXPECT_EQ(daemon_.stop(c.signal), 0) << daemon_.stderr_text();
        if (c.connected) {
            EXPECT_FALSE(runs(client)) << "the client was left running";
        }
        EXPECT_FALSE(present(state_ / "config.toml"));
        EXPECT_FALSE(present(state_ / "tunnel_client.pid"));
        EXPECT_FALSE(present(socket_));
        EXPECT_TRUE(present(state_ / "servers.json") || !c.connected);
        fs::remove_all(record_);
    }
}

TEST_F(Lifecycle, NextStartStopsTheClientOfAKilledRunAndRemovesItsConfig) {
    start();
    const pid_t orphan = connect_client();
    ASSERT_TRUE(present(state_ / "tunnel_client.pid"));
    daemon_.kill();
    ASSERT_TRUE(runs(orphan)) << "SIGKILL leaves the client running";
    ASSERT_TRUE(present(state_ / "config.toml"));

    // The user never asked to be disconnected: the new run will connect again, after a
    // wait long enough here for the orphan's files to be seen gone first.
    start({"ZARN_RECONNECT_BASE_MS=60000"});
    EXPECT_TRUE(ends(orphan));
    EXPECT_FALSE(present(state_ / "config.toml"));
    EXPECT_FALSE(present(state_ / "tunnel_client.pid"));
    EXPECT_EQ(status()["state"], "connecting");
    EXPECT_TRUE(status()["message"].get<std::string>().starts_with("zarnd restarted; reconnecting in "));

    // The new run holds its own client, and its disconnect stops it: one client at a time.
    ASSERT_EQ(connect()["state"], "connecting");
    ASSERT_EQ(starts_when(2).size(), 2u);
    const pid_t second = started_pid(1);
    EXPECT_TRUE(runs(second));
    EXPECT_EQ(disconnect()["message"], "Protection stopped");
    EXPECT_FALSE(runs(second));
}

// The user's last connect outlives the daemon: a restart (SIGUSR1) and a crash (SIGKILL)
// come back to it and connect again by the same mode, although the connect asked for no
// automatic recovery; an orderly stop outside systemd and a disconnect forget it.
TEST_F(Lifecycle, AConnectOutlivesRestartsAndCrashesButNotADisconnectOrAStop) {
    store(servers_file({server("up", "up.example", reachable_.target())}, 0));
    struct Case {
        const char* what;
        int signal;  // 0: a disconnect first, then SIGTERM
        bool connects_again;
    };
    const Case cases[] = {
        {"a restart", SIGUSR1, true},
        {"a crash", SIGKILL, true},
        {"an orderly stop", SIGTERM, false},
        {"a disconnect", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(record_);
        start();
        ASSERT_EQ(connect("manual")["state"], "connecting");
        ASSERT_EQ(starts_when(1).size(), 1u);
        EXPECT_TRUE(present(state_ / "kill_switch.json"));
        if (c.signal == 0) {
            EXPECT_EQ(disconnect()["state"], "disconnected");
        }
        if (c.signal == SIGKILL) {
            daemon_.kill();
        } else {
            EXPECT_EQ(daemon_.stop(c.signal == 0 ? SIGTERM : c.signal), 0) << daemon_.stderr_text();
        }
        EXPECT_EQ(present(state_ / "kill_switch.json"), c.connects_again);

        start({"ZARN_RECONNECT_BASE_MS=50"});
        if (c.connects_again) {
            EXPECT_EQ(starts_when(2).size(), 2u);
            const json back = status_after("connecting");
            EXPECT_EQ(back["state"], "connected") << back.dump();
            EXPECT_EQ(back["mode"], "manual");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well past the first attempt's wait
            EXPECT_EQ(starts().size(), 1u);
            EXPECT_EQ(status()["state"], "disconnected");
        }
        EXPECT_EQ(daemon_.stop(SIGTERM), 0);
    }
}

// A connect in progress gives way to the stop, as to a disconnect: it is not waited for.
TEST_F(Lifecycle, AStopDoesNotWaitForTheProbesOfAConnect) {
    const auto silent = testing::silent_listener();
    std::vector<json> list;
    for (int i = 0; i < 20; ++i) list.push_back(server("silent", "silent.example", silent.target()));
    store(servers_file(list));  // 40 s of probing
    start();
    Client connecting(socket_);
    ASSERT_TRUE(connecting.connected());
    ASSERT_TRUE(connecting.send(R"({"type":"connect","mode":"stable"})"
                                "\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto began = Clock::now();
    EXPECT_EQ(daemon_.stop(SIGTERM), 0);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(connecting.read_line(), R"({"type":"error","message":"zarnd is stopping"})"
                                      "\n");
    EXPECT_FALSE(present(socket_));
}

TEST_F(Lifecycle, ASecondSignalWhileStoppingEndsAtOnce) {
    // The stop waits for a connect that cannot be stopped: it is reading the server list
    // from a FIFO that nobody writes to.
    const fs::path list = state_ / "servers.json";
    fs::create_directories(state_);
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    start({}, stand_in_client, {"--event-log"});
    Client connecting(socket_);
    ASSERT_TRUE(connecting.send(R"({"type":"connect","mode":"stable"})"
                                "\n"));
    // Each step waits for the one before it, not for a guessed time (a loaded machine
    // took longer than one). A writer can open the FIFO once the connect has it open
    // to read; held open and never written, it keeps that read waiting.
    int writer = -1;
    ASSERT_TRUE(eventually([&] {
        writer = ::open(list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    })) << "the connect never opened the list";
    ::kill(daemon_.pid(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return daemon_.stderr_text().contains("stopping on SIGTERM"); }));
    EXPECT_EQ(daemon_.stop(SIGTERM), 128 + SIGTERM);
    ::close(writer);
    EXPECT_FALSE(present(socket_));
    EXPECT_FALSE(present(state_ / "config.toml"));
}

TEST_F(Lifecycle, OneDaemonPerStateDirectoryAndPerSocket) {
    start();
    struct Case {
        const char* name;
        fs::path state_dir;
        fs::path socket;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"same state directory", state_, dir_ / "other.sock",
         "Error: another zarnd is already running with state directory " + state_.string() + "\n"},
        {"same socket", dir_ / "other-state", socket_,
         "Error: another zarnd is already serving " + socket_.string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result =
            run({zarnd_path(), "--state-dir", c.state_dir, "--socket", c.socket, "--trusttunnel", stand_in_client},
                clean_env());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
    }
    EXPECT_FALSE(present(dir_ / "other.sock"));
    EXPECT_EQ(status()["state"], "disconnected") << "the first daemon still serves its socket";

    // A socket left by a dead daemon (bound, nobody listening) is replaced as before.
    daemon_.kill();
    fs::remove(socket_);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    start();
    EXPECT_EQ(status()["state"], "disconnected");
}

// A link planted at a name the daemon writes: the target keeps its content and mode,
// and the daemon either writes a regular file in its place or fails honestly.
TEST_F(Lifecycle, PlantedLinksAreNeverWrittenThrough) {
    const std::string link = tt_link_for_test();
    struct Case {
        const char* name;
        std::string request;
        std::string error;  // empty: the request succeeds
    };
    const std::vector<Case> cases = {
        {"config.toml", R"({"type":"connect","mode":"stable"})", ""},
        {"tunnel_client.pid", R"({"type":"connect","mode":"stable"})", ""},
        {"servers.json.tmp", R"({"type":"import","link":")" + link + R"("})", ""},
        {"servers.json", R"({"type":"import","link":")" + link + R"("})",
         "cannot read " + (state_ / "servers.json").string() + ": " +
             std::error_code(ELOOP, std::system_category()).message()},
    };
    const fs::path target = dir_ / "target";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(servers_file({server("up", "up.example", reachable_.target())}));
        start();
        std::ofstream(target) << "precious";
        fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
        fs::remove(state_ / c.name);
        fs::create_symlink(target, state_ / c.name);

        const json reply = json::parse(raw_exchange(socket_, c.request + "\n").reply);
        if (c.error.empty()) {
            EXPECT_NE(reply["type"], "error") << reply;
            if (std::string(c.name) != "servers.json.tmp") {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_ / c.name)));
                EXPECT_EQ(mode_of(state_ / c.name), 0600u);
            }
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_ / "servers.json")));
        } else {
            EXPECT_EQ(reply, json({{"type", "error"}, {"message", c.error}}));
        }
        EXPECT_EQ(read_file(target), "precious");
        EXPECT_EQ(mode_of(target), 0644u);
        disconnect();
        daemon_.kill();
        fs::remove(state_ / c.name);
        fs::remove_all(record_);
    }
}

// Whatever umask zarnd starts with: directories it creates are 0755 (the state
// directory 0700), the socket 0660, the secrets 0600.
TEST_F(Lifecycle, TheUmaskOpensNothingToOthers) {
    for (const char* mask : {"000", "002", "077"}) {
        SCOPED_TRACE(mask);
        const fs::path root = dir_ / ("umask-" + std::string(mask));
        const fs::path state = root / "parent" / "state";
        const fs::path socket = root / "run" / "zarn" / "zarnd.sock";
        Daemon daemon;
        ASSERT_TRUE(daemon.start({"/bin/sh", "-c", std::string("umask ") + mask + "; exec \"$0\" \"$@\"", zarnd_path(),
                                  "--state-dir", state, "--socket", socket, "--trusttunnel", stand_in_client},
                                 clean_env({"ZARN_STAND_IN_RECORD_DIR=" + record_.string()}), socket, dir_.path()));
        fs::create_directories(record_);
        std::ofstream(state / "servers.json") << servers_file({server("up", "up.example", reachable_.target())}).dump();
        const json reply = json::parse(raw_exchange(socket, R"({"type":"connect","mode":"stable"})"
                                                            "\n")
                                           .reply);
        EXPECT_EQ(reply["state"], "connecting") << reply;
        const json selected = json::parse(raw_exchange(socket, R"({"type":"select_server","index":0})"
                                                               "\n")
                                              .reply);
        EXPECT_NE(selected["type"], "error") << selected;

        EXPECT_EQ(mode_of(root / "parent"), 0755u);
        EXPECT_EQ(mode_of(state), 0700u);
        EXPECT_EQ(mode_of(root / "run"), 0755u);
        EXPECT_EQ(mode_of(root / "run" / "zarn"), 0755u);
        EXPECT_EQ(mode_of(socket), 0660u);
        EXPECT_EQ(mode_of(state / "config.toml"), 0600u);
        EXPECT_EQ(mode_of(state / "servers.json"), 0600u);
        EXPECT_EQ(mode_of(state / "tunnel_client.pid"), 0600u);
        EXPECT_EQ(mode_of(state / "zarnd.lock"), 0600u);
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
}

TEST_F(Lifecycle, AStateDirectoryOfAnotherUserIsRefused) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to give the directory away";
    fs::create_directories(state_);
    ASSERT_EQ(::chown(state_.c_str(), nobody_uid, nobody_gid), 0);
    const RunResult result =
        run({zarnd_path(), "--state-dir", state_, "--socket", socket_, "--trusttunnel", stand_in_client}, clean_env());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: state directory " + state_.string() +
                              " belongs to another user (uid 65534); it must be owned by uid 0\n");
    EXPECT_FALSE(present(socket_));
    EXPECT_FALSE(present(state_ / "zarnd.lock"));
}

// Out of room (here the file size limit, as on a full disk): nothing half-written stays.
TEST_F(Lifecycle, AFullDiskLeavesNoPartialSecret) {
    const std::string long_password(4096, 'p');
    store(servers_file({server("up", "up.example", reachable_.target(), long_password)}));
    fs::create_directories(record_);
    ASSERT_TRUE(daemon_.start({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"", zarnd_path(),
                               "--state-dir", state_, "--socket", socket_, "--trusttunnel", stand_in_client},
                              clean_env({"ZARN_STAND_IN_RECORD_DIR=" + record_.string()}), socket_, dir_.path()));
    const std::string before = read_file(state_ / "servers.json");
    const std::string too_large = std::error_code(EFBIG, std::system_category()).message();

    EXPECT_EQ(connect(), json({{"type", "error"},
                               {"message", "cannot write " + (state_ / "config.toml").string() + ": " + too_large}}));
    EXPECT_FALSE(present(state_ / "config.toml"));
    EXPECT_TRUE(starts().empty());

    const json imported = exchange({{"type", "import"}, {"link", tt_link_for_test()}});
    EXPECT_EQ(imported,
              json({{"type", "error"},
                    {"message", "cannot write " + (state_ / "servers.json.tmp").string() + ": " + too_large}}));
    EXPECT_FALSE(present(state_ / "servers.json.tmp"));
    EXPECT_EQ(read_file(state_ / "servers.json"), before);
}

}  // namespace
}  // namespace zarn::e2e
