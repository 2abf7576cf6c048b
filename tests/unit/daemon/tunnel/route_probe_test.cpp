#include "daemon/tunnel/route_probe.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "support/loopback_sockets.hpp"
#include "support/run_to_end.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using testing::listen_on_loopback;
using testing::run_to_end;

TEST(RouteProbe, SplitHostPortTakesTheLastColonAndOnlyAUsablePort) {
    struct Case {
        const char* target;
        std::optional<HostAndPort> expected;
    };
    const Case cases[] = {
        {"h:443", HostAndPort{"h", "443"}},
        {"vpn.example:1", HostAndPort{"vpn.example", "1"}},
        {"10.0.0.1:65535", HostAndPort{"10.0.0.1", "65535"}},
        {"[::1]:8443", HostAndPort{"::1", "8443"}},
        {"[fe80::1%eth0]:443", HostAndPort{"fe80::1%eth0", "443"}},
        {"::1:443", HostAndPort{"::1", "443"}},  // unbracketed: the last colon splits
        {"a:b:7", HostAndPort{"a:b", "7"}},
        {"h:", std::nullopt},
        {"h:0", std::nullopt},
        {"h:65536", std::nullopt},
        {"h:99999999999999999999", std::nullopt},
        {"h:+1", std::nullopt},
        {"h:-1", std::nullopt},
        {"h: 443", std::nullopt},
        {"h:443 ", std::nullopt},
        {"h:44a", std::nullopt},
        {"h", std::nullopt},
        {"", std::nullopt},
        {":443", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]443", std::nullopt},
        {"[::1:443", std::nullopt},
        {"[]:443", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<HostAndPort> split = split_host_port(c.target);
        EXPECT_EQ(split.has_value(), c.expected.has_value()) << c.target;
        if (split && c.expected) {
            EXPECT_EQ(split->host, c.expected->host) << c.target;
            EXPECT_EQ(split->port, c.expected->port) << c.target;
        }
    }
}

bool reachable(std::string target, std::chrono::milliseconds limit = 5s) {
    return run_to_end(tcp_reachable(std::move(target), limit));
}

TEST(RouteProbe, AListeningPortIsReachableAndTheProbeClosesWithoutSending) {
    const auto listener = listen_on_loopback();
    ASSERT_TRUE(reachable(listener.target()));

    // The probe's connection was made and is already closed from its side, with nothing sent.
    const std::optional<testing::OwnedFd> probe = listener.accept_one();
    ASSERT_TRUE(probe);
    pollfd entry{.fd = probe->get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&entry, 1, 10'000), 1);
    char byte = 0;
    EXPECT_EQ(::read(probe->get(), &byte, 1), 0);
}

TEST(RouteProbe, NamesResolveThroughTheHostsFile) {
    // localhost comes from /etc/hosts; only 127.0.0.1 listens, whatever else the name gives.
    const auto listener = listen_on_loopback();
    EXPECT_TRUE(reachable("localhost:" + std::to_string(listener.port)));
}

TEST(RouteProbe, RefusedOrUnusableTargetsAreUnreachable) {
    EXPECT_FALSE(reachable(testing::refusing_target()));
    EXPECT_FALSE(reachable("127.0.0.1"));
    EXPECT_FALSE(reachable("127.0.0.1:0"));
}

TEST(RouteProbe, AListenerThatNeverCompletesTheHandshakeIsUnreachableAtTheLimit) {
    // A backlog of 0 holds one connection here; the second filler and the probe wait
    // for a handshake that never comes.
    const auto listener = listen_on_loopback(0);
    const testing::OwnedFd first = testing::connect_nonblocking(listener.port);
    pollfd connected{.fd = first.get(), .events = POLLOUT, .revents = 0};
    ASSERT_EQ(::poll(&connected, 1, 10'000), 1);
    const testing::OwnedFd second = testing::connect_nonblocking(listener.port);

    constexpr auto limit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(reachable(listener.target(), limit));
    // Giving up early would call a slow server unreachable.
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
}

TEST(RouteProbe, AStopEndsTheWaitForASilentServer) {
    const auto silent = testing::silent_listener();
    struct Case {
        const char* name;
        std::chrono::milliseconds stop_after;  // negative: set before the probe
    };
    for (const Case c : {Case{"stopped before", -1ms}, Case{"stopped while waiting", 200ms}}) {
        SCOPED_TRACE(c.name);
        const auto stop = std::make_shared<StopSignal>();
        if (c.stop_after < 0ms) stop->stop();
        // From another thread, as a disconnect or a hang-up comes.
        std::jthread stopper([&] {
            if (c.stop_after < 0ms) return;
            std::this_thread::sleep_for(c.stop_after);
            stop->stop();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(run_to_end(tcp_reachable(silent.target(), 30s, stop)));
        // The limit is 30 s: a probe that is not woken waits all of it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

}  // namespace
}  // namespace zarn
