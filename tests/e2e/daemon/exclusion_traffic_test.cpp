// Apps outside the VPN with real packets: zarnd and the stand-in client, which routes the
// way the real one does (table 880, rule 30801) around a real TUN device, in the kill
// switch's two-host rig. A listener "on the internet" answers each connection with the
// source address it saw, so a test tells a connection that went beside the tunnel (home's
// own address) from one that went into it (no answer: the device is a sink).
// The cgroup is the machine's, not the namespace's: each test names a group of its own and
// removes it at the end.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/kill_switch_fixture.hpp"
#include "support/test_cgroup.hpp"

namespace zarn::e2e {
namespace {

constexpr std::string_view home_address = TwoHosts::home_address;
constexpr auto into_tunnel_bound = 1s;  // how long a connection that went into the sink is given

// Accepts TCP on the internet address in `far`, writes the peer's address and closes.
class SourceEcho {
public:
    explicit SourceEcho(const NetNamespace& far) {
        fd_ = far.inside([] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            ::inet_pton(AF_INET, std::string(TwoHosts::internet_address).c_str(), &where.sin_addr);
            const bool done = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
                              ::listen(fd, 16) == 0;
            if (!done) throw std::runtime_error(std::string("the echo cannot listen: ") + std::strerror(errno));
            return fd;
        });
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SourceEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    SourceEcho(const SourceEcho&) = delete;
    SourceEcho& operator=(const SourceEcho&) = delete;

    std::uint16_t port() const { return port_; }
    int count() const { return count_.load(); }

private:
    void serve() {
        while (!stop_.load()) {
            pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            const int connection = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::array<char, INET_ADDRSTRLEN> text{};
            ::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size());
            (void)::send(connection, text.data(), std::strlen(text.data()), MSG_NOSIGNAL);
            ::close(connection);
            ++count_;
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A process of this test inside `home`, which the daemon can move like any app: it joins
// the namespace, then on each "go" connects to the echo and hands back what it said ("" when
// nothing came in the bound). With `socket_first` its first socket is made at once, before
// any move, and only connected on the first "go". Killed and reaped at the end.
class HomeClient {
public:
    HomeClient(const NetNamespace& home, std::uint16_t port, bool socket_first = false) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, std::string(TwoHosts::internet_address).c_str(), &target.sin_addr);
        const std::string path = "/run/netns/" + home.name();
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int go[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (ns < 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("the client's pipes: ") + std::strerror(errno));
        pid_ = ::fork();
        if (pid_ == 0) run(ns, go[0], out[1], target, socket_first);  // never returns
        ::close(ns);
        ::close(go[0]);
        ::close(out[1]);
        go_ = go[1];
        out_ = out[0];
        if (pid_ < 0) throw std::runtime_error("fork failed");
        ready_ = read_line(5s) == "ready";
    }
    ~HomeClient() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(go_);
        ::close(out_);
    }
    HomeClient(const HomeClient&) = delete;
    HomeClient& operator=(const HomeClient&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }

    // One connection: the source address the echo saw, or "" when it did not answer.
    std::string source_seen() {
        if (::write(go_, "g", 1) != 1) return "(the client is gone)";
        return read_line(into_tunnel_bound + 5s);
    }

private:
    // The child: system calls only (the parent has threads; nothing may allocate here).
    [[noreturn]] static void run(int ns, int go, int out, sockaddr_in target, bool socket_first) {
        // Nothing of the parent's but the pipes, so that the sockets the daemon counts are ours.
        int keep[3] = {ns, go, out};
        std::sort(std::begin(keep), std::end(keep));
        int from = 3;
        for (const int fd : keep) {
            if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0);
            from = std::max(from, fd + 1);
        }
        ::syscall(SYS_close_range, from, ~0U, 0);
        if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
        ::close(ns);
        int fd = socket_first ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        (void)::write(out, "ready\n", 6);
        char word = 0;
        while (::read(go, &word, 1) == 1) {
            if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            char said[64];
            std::size_t got = 0;
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            const int bound_ms = static_cast<int>(std::chrono::milliseconds(into_tunnel_bound).count());
            const bool open =
                ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 || errno == EINPROGRESS;
            // Each wait bounded: for the connection and its answer, then for the rest of it.
            while (open && got < sizeof said) {
                pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
                if (::poll(&entry, 1, bound_ms) <= 0) break;
                const ssize_t n = ::read(fd, said + got, sizeof said - got);
                if (n <= 0) break;  // the echo's close, or a refusal
                got += static_cast<std::size_t>(n);
            }
            ::close(fd);
            fd = -1;
            (void)::write(out, said, got);
            (void)::write(out, "\n", 1);
        }
        ::_exit(0);
    }

    // A line from the child without its line feed; what came when none comes in `limit`.
    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        const auto deadline = Clock::now() + limit;
        char c = 0;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd entry{.fd = out_, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) <= 0) break;
            if (::read(out_, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int go_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

class ExclusionTraffic : public KillSwitch {
protected:
    void SetUp() override {
        KillSwitch::SetUp();
        if (IsSkipped()) return;
        const auto mount = testing::TestCgroup::cgroup2_mount();
        if (!mount) GTEST_SKIP() << "no cgroup2 file system is mounted";
        group_.emplace(*mount);
        echo_.emplace(far());
    }
    void TearDown() override {
        if (!group_) return;
        // Every client has ended by now (each is reaped by its own end); the daemon stops later.
        EXPECT_TRUE(group_->remove(testing::TestCgroup::Members::leave))
            << "the group " << group_->dir() << " could not be removed";
    }

    // zarnd in `home` through nsenter, which leaves the cgroup mounts in view, with the
    // stand-in doing what the real client does around its device.
    void start_daemon() {
        const Env env{std::string(root_path), "ZARN_RECONNECT_BASE_MS=100", "ZARN_STAND_IN_TUN=system",
                      group_->setting()};
        start_as(daemon_, env, stand_in_client, {"--event-log"}, home().enter_prefix());
    }

    json exclude(const HomeClient& client) { return exchange({{"type", "exclude"}, {"pid", client.pid()}}); }
    std::string moved(const HomeClient& client, std::string_view note = {}) const {
        return "process " + std::to_string(client.pid()) +
               " (zarn_e2e_tests) is outside the VPN, and so is every process it starts" + std::string(note);
    }

    // A connection of this test's own, which the group does not hold.
    Reach normal_client(std::chrono::milliseconds limit = into_tunnel_bound) const {
        return tcp_reach(home(), TwoHosts::internet_address, echo_->port(), limit);
    }
    // The echo counts a connection once it has answered, a moment after the client saw it
    // accepted: waits for `count` of them, and says whether that is how many came.
    bool arrivals(int count) const {
        return eventually([&] { return echo_->count() >= count; }, 5s) && echo_->count() == count;
    }
    bool has_exclusion_table() const {
        return home().run({"nft", "list", "table", "inet", "zarn_exclude"}).status == 0;
    }

    std::optional<testing::TestCgroup> group_;
    std::optional<SourceEcho> echo_;
};

// With the tunnel up, the group's traffic goes beside it from home's own address while the
// rest goes in; a socket made before the move stays in; when the client dies the kill
// switch refuses the rest and still lets the group out; and without the kill switch's
// table the rest gets out too, which the same probes see.
TEST_F(ExclusionTraffic, TheGroupGoesBesideTheTunnelAndThroughTheKillSwitchAndNothingElseDoes) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(connect_protected(false));

    HomeClient excluded(home(), echo_->port());
    HomeClient early_socket(home(), echo_->port(), true);
    ASSERT_TRUE(excluded.ready() && early_socket.ready());
    EXPECT_EQ(exclude(excluded), json({{"type", "ok"}, {"message", moved(excluded)}}));
    EXPECT_EQ(
        exclude(early_socket),
        json({{"type", "ok"},
              {"message",
               moved(early_socket, "; the Internet socket it had open stays in the tunnel until it is restarted")}}));

    EXPECT_EQ(excluded.source_seen(), home_address);
    EXPECT_EQ(normal_client(), Reach::timed_out) << "a normal connection did not go into the tunnel";
    EXPECT_EQ(early_socket.source_seen(), "") << "the socket made before the move left the tunnel";
    EXPECT_EQ(early_socket.source_seen(), home_address) << "a socket made after the move";
    EXPECT_TRUE(arrivals(2));

    ASSERT_EQ(::kill(started_pid(0), SIGKILL), 0);
    const json blocked = status_until([](const json& s) { return s.value("kill_switch", "") == "blocking"; });
    ASSERT_EQ(blocked.value("kill_switch", ""), "blocking") << blocked.dump();
    const Reach refused = normal_client();
    EXPECT_TRUE(refused == Reach::refused || refused == Reach::other) << refused;
    EXPECT_EQ(excluded.source_seen(), home_address) << "the kill switch held back the group's traffic";
    EXPECT_TRUE(arrivals(3));

    // A restart's stop keeps both tables and puts nothing back afterwards.
    ASSERT_EQ(daemon_.stop(SIGUSR1), 0) << daemon_.stderr_text();
    ASSERT_EQ(home().run({"nft", "delete", "table", "inet", "zarn"}).status, 0);
    EXPECT_EQ(normal_client(), Reach::connected) << "the probe cannot see a leak";
    EXPECT_TRUE(arrivals(4));
}

// nft ties its rule to the group that existed when the rule loaded: a group made again
// gets new rules at the next move, and a flush of the whole ruleset is undone.
TEST_F(ExclusionTraffic, AGroupMadeAgainAndARulesetFlushedAreBothFollowed) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    connect_with(false, false);
    ASSERT_EQ(status_after("connecting").value("state", ""), "connected");

    {
        HomeClient first(home(), echo_->port());
        ASSERT_TRUE(first.ready());
        ASSERT_EQ(exclude(first).value("message", ""), moved(first));
        ASSERT_EQ(first.source_seen(), home_address);
    }
    ASSERT_TRUE(eventually([&] { return ::rmdir(group_->dir().c_str()) == 0; }, 5s)) << std::strerror(errno);

    {
        HomeClient second(home(), echo_->port());
        ASSERT_TRUE(second.ready());
        ASSERT_EQ(exclude(second).value("message", ""), moved(second));
        EXPECT_EQ(second.source_seen(), home_address) << "the rules still name the group that was removed";
        EXPECT_EQ(normal_client(), Reach::timed_out);

        ASSERT_EQ(home().run({"nft", "flush", "ruleset"}).status, 0);
        EXPECT_TRUE(eventually([&] { return has_exclusion_table(); }, 10s)) << daemon_.stderr_text();
        EXPECT_EQ(second.source_seen(), home_address) << "the group's traffic went into the tunnel after the flush";
        EXPECT_TRUE(arrivals(3));
    }

    // A group that is gone has nothing to send outside: at the next change of the
    // firewall its rules go, rather than fail to load again.
    ASSERT_TRUE(eventually([&] { return ::rmdir(group_->dir().c_str()) == 0; }, 5s)) << std::strerror(errno);
    ASSERT_EQ(home().run({"nft", "add", "table", "inet", "elsewhere"}).status, 0);
    EXPECT_TRUE(eventually(
        [&] {
            return !has_exclusion_table() &&
                   home().run({"ip", "rule", "show", "priority", "30700"}).out.find("fwmark") == std::string::npos;
        },
        10s))
        << daemon_.stderr_text();
}

}  // namespace
}  // namespace zarn::e2e
