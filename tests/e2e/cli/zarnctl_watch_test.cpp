// zarnctl watch and zarnctl wait against the real zarnd: each change printed as it
// comes, in both forms, until the daemon stops; a wait that ends when the state comes,
// and one that gives up at its timeout with the last state on standard error.

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "connection_fixture.hpp"
#include "core/unique_fd.hpp"
#include "harness.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

// A zarnctl started in the background, its output in files of the test's directory.
class Background {
public:
    Background(const std::vector<std::string>& args, const fs::path& dir, const std::string& name)
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        pid_ = spawn_logged(zarnctl(args), clean_env(), out_, err_);
    }
    ~Background() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    // Until the output holds `lines` line feeds (a bound only against a hang).
    bool printed(std::size_t lines) const {
        const auto deadline = Clock::now() + 15s;
        while (Clock::now() < deadline) {
            const std::string text = out();
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The exit status, once it has ended (a bound only against a hang).
    std::optional<int> exit_status() {
        const auto deadline = Clock::now() + 15s;
        while (!status_ && Clock::now() < deadline) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            else std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The JSON documents of an output, one after another (compact lines or indented).
std::vector<json> documents(const std::string& text) {
    std::vector<json> all;
    std::istringstream in(text);
    while ((in >> std::ws).peek() != EOF) {
        json document;
        in >> document;
        all.push_back(std::move(document));
    }
    return all;
}

class ZarnctlWatch : public Connection {
protected:
    // zarnctl run to its end against this test's daemon.
    RunResult run_zarnctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--socket", socket_.string()});
        return run(zarnctl(std::move(args)), clean_env());
    }
};

TEST_F(ZarnctlWatch, PrintsEveryChangeInBothFormsUntilTheDaemonStops) {
    store(servers_file({server("one", "one.example", testing::refusing_target())}));
    start();
    Background lines({"--socket", socket_.string(), "watch", "--json-lines"}, dir_.path(), "lines");
    Background indented({"--socket", socket_.string(), "watch"}, dir_.path(), "indented");
    ASSERT_TRUE(lines.printed(1));
    ASSERT_TRUE(indented.printed(1));

    ASSERT_EQ(exchange({{"type", "select_server"}, {"index", 0}})["type"], "ok");
    ASSERT_TRUE(lines.printed(2));
    EXPECT_EQ(daemon_.stop(SIGTERM), 0);
    EXPECT_EQ(lines.exit_status(), 0) << lines.err();
    EXPECT_EQ(indented.exit_status(), 0) << indented.err();

    // The snapshot, the change, and the stop's own line when its time differs by a second.
    const std::string compact = lines.out();
    const std::vector<json> seen = documents(compact);
    ASSERT_GE(seen.size(), 2u) << compact;
    ASSERT_LE(seen.size(), 3u) << compact;
    EXPECT_EQ(static_cast<std::size_t>(std::count(compact.begin(), compact.end(), '\n')), seen.size());
    EXPECT_EQ(seen[1]["servers_revision"], seen[0]["servers_revision"].get<std::uint64_t>() + 1);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i]["seq"], seen[i - 1]["seq"].get<std::uint64_t>() + 1) << compact;
    EXPECT_EQ(seen.back()["state"], "disconnected");
    // The indented form says the same, two spaces deep, the members in the same order.
    EXPECT_EQ(documents(indented.out()), seen);
    EXPECT_EQ(indented.out().substr(0, 20), "{\n  \"type\": \"status\"") << indented.out();
    EXPECT_EQ(lines.err() + indented.err(), "");
}

TEST_F(ZarnctlWatch, WaitEndsWhenTheStateComesOrGivesUpAtItsTimeout) {
    const auto reachable = testing::listen_on_loopback();
    store(servers_file({server("up", "up.example", reachable.target())}));
    start();
    const RunResult already = run_zarnctl({"wait", "disconnected"});
    EXPECT_EQ(already.status, 0) << already.err;
    EXPECT_EQ(already.out + already.err, "");

    const RunResult gave_up = run_zarnctl({"wait", "connected", "--timeout", "0.3"});
    EXPECT_EQ(gave_up.status, 1);
    EXPECT_EQ(gave_up.out, "");
    EXPECT_EQ(gave_up.err,
              "Error: timed out after 0.3 s waiting for \"connected\"; the state is \"disconnected\": Protection "
              "stopped\n");

    // A timeout of 0 still judges the state as it is now.
    const RunResult at_once = run_zarnctl({"wait", "disconnected", "--timeout", "0"});
    EXPECT_EQ(at_once.status, 0) << at_once.err;
    const RunResult not_now = run_zarnctl({"wait", "connected", "--timeout", "0"});
    EXPECT_EQ(not_now.status, 1);
    EXPECT_EQ(not_now.err,
              "Error: timed out after 0 s waiting for \"connected\"; the state is \"disconnected\": Protection "
              "stopped\n");

    Background waiting({"--socket", socket_.string(), "wait", "connected", "--timeout", "20"}, dir_.path(), "wait");
    ASSERT_EQ(connect()["state"], "connecting");
    EXPECT_EQ(waiting.exit_status(), 0) << waiting.err();
    EXPECT_EQ(status()["state"], "connected");
    EXPECT_EQ(waiting.out() + waiting.err(), "");
}

// A watch held open on `socket`: the daemon's first line, a status or a refusal, is read.
struct HeldWatch {
    UniqueFd socket;
    std::string first_line;
};

HeldWatch hold_watch(const fs::path& socket) {
    HeldWatch held{UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    const std::optional<sockaddr_un> address = unix_address(socket);
    if (!address || ::connect(held.socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return held;
    const std::string request = "{\"type\":\"watch\"}\n";
    if (::send(held.socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return held;
    timeval bound{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(held.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    char c = 0;
    while (::recv(held.socket.get(), &c, 1, 0) == 1 && c != '\n') held.first_line += c;
    return held;
}

// Every watch place taken: wait and watch still work, by asking for the status, as they
// do against a daemon without the watch.
TEST_F(ZarnctlWatch, WaitAndWatchAskForTheStatusWhenEveryWatchPlaceIsTaken) {
    start();
    std::vector<HeldWatch> held;
    std::string refusal;
    for (int i = 0; i < 300 && refusal.empty(); ++i) {
        HeldWatch one = hold_watch(socket_);
        ASSERT_FALSE(one.first_line.empty()) << "watcher " << i << " got no line";
        if (json::parse(one.first_line)["type"] == "error") refusal = one.first_line;
        else held.push_back(std::move(one));
    }
    ASSERT_FALSE(refusal.empty()) << "no watcher was refused";
    const RunResult already = run_zarnctl({"wait", "disconnected"});
    EXPECT_EQ(already.status, 0) << already.err;
    EXPECT_EQ(already.out + already.err, "");
    const RunResult gave_up = run_zarnctl({"wait", "connected", "--timeout", "0.5"});
    EXPECT_EQ(gave_up.status, 1);
    EXPECT_TRUE(gave_up.err.starts_with("Error: timed out after 0.5 s waiting for \"connected\"")) << gave_up.err;

    Background watching({"--socket", socket_.string(), "watch", "--json-lines"}, dir_.path(), "watch");
    ASSERT_TRUE(watching.printed(1)) << watching.err();
    const std::vector<json> seen = documents(watching.out());
    ASSERT_EQ(seen.size(), 1u) << watching.out();
    EXPECT_EQ(seen[0]["type"], "status");
    EXPECT_EQ(seen[0]["state"], "disconnected");
    EXPECT_FALSE(seen[0].contains("seq"));  // a polled status: the stream's counters are not there
    EXPECT_EQ(watching.err(), "");
}

TEST(ZarnctlWait, FailsWhenTheDaemonCannotBeReachedOrStopsFirst) {
    TempDir dir;
    const RunResult unreachable =
        run(zarnctl({"--socket", (dir / "none.sock").string(), "wait", "connected"}), clean_env());
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.err.rfind("Error: zarnd is not reachable at ", 0), 0u) << unreachable.err;

    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    Background waiting({"--socket", daemon.socket().string(), "wait", "connected", "--timeout", "20"}, dir.path(),
                       "wait");
    // Stopped while the wait goes on: it says so rather than waiting out its time.
    std::this_thread::sleep_for(1s);  // time to connect: it prints nothing to wait for
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_EQ(waiting.exit_status(), 1);
    EXPECT_EQ(waiting.err(), "Error: zarnd stopped before the state was \"connected\"\n");
}

}  // namespace
}  // namespace zarn::e2e
