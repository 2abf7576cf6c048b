#include "daemon/checks/traffic_judge.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/checks/tunnel_device.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using Clock = TrafficJudge::Clock;

// One sample a second; `probe` is what a round asked for at that sample returns.
struct Step {
    std::uint64_t received;
    std::uint64_t sent;
    bool asks;                                 // a round is asked for at this sample
    std::optional<bool> probe = std::nullopt;  // its outcome, when one is asked for
    std::string verdict = "";                  // after the sample (and its round)
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(TrafficJudge, ProbesOnlyWhenTheCountersCannotTell) {
    const Case cases[] = {
        {"a new device is probed once, then quiet traffic needs nothing",
         {{0, 0, true, true, "flowing"}, {0, 0, false, {}, "flowing"}, {5, 5, false, {}, "flowing"}}},
        {"packets in for 5 s with nothing back (counted from the sample before the first) ask for a round",
         {{0, 0, true, true, "flowing"},
          {0, 1, false, {}, "flowing"},
          {0, 2, false, {}, "flowing"},
          {0, 3, false, {}, "flowing"},
          {0, 4, false, {}, "flowing"},
          {0, 5, true, false, "stalled"}}},
        {"anything back before the 5 s needs no round",
         {{0, 0, true, true, "flowing"},
          {0, 1, false, {}, "flowing"},
          {0, 2, false, {}, "flowing"},
          {0, 3, false, {}, "flowing"},
          {0, 4, false, {}, "flowing"},
          {1, 5, false, {}, "flowing"},
          {1, 6, false, {}, "flowing"}}},
        {"a stalled tunnel flows again as soon as packets come back",
         {{0, 0, true, false, "stalled"}, {0, 1, false, {}, "stalled"}, {3, 2, false, {}, "flowing"}}},
        {"an unanswered round before any traffic is a stall, not unknown", {{0, 0, true, false, "stalled"}}},
        {"counters that go back (a new device of the same name) start over",
         {{0, 0, true, true, "flowing"}, {9, 9, false, {}, "flowing"}, {0, 0, true, false, "stalled"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficJudge judge;
        EXPECT_EQ(judge.verdict(), "unknown");
        Clock::time_point now{};
        int second = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(second++);
            const bool asks = judge.observe(now, TunCounters{.received = step.received, .sent = step.sent});
            EXPECT_EQ(asks, step.asks);
            if (asks) {
                ASSERT_TRUE(step.probe.has_value());
                judge.probe_started();
                if (*step.probe) judge.probe_answered(now);
                else judge.probe_unanswered(now);
            }
            EXPECT_EQ(judge.verdict(), step.verdict);
            now += 1s;
        }
    }
}

TEST(TrafficJudge, SilenceProbesEveryMinuteAndAGapStartsOver) {
    TrafficJudge judge;
    Clock::time_point now{};
    ASSERT_TRUE(judge.observe(now, {}));
    judge.probe_started();
    judge.probe_answered(now);
    // Nothing in, nothing back: one round a minute, not one a second.
    int rounds = 0;
    for (int second = 1; second <= 130; ++second) {
        now += 1s;
        if (judge.observe(now, {})) {
            ++rounds;
            judge.probe_started();
            judge.probe_unanswered(now);
        }
    }
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(judge.verdict(), "stalled");
    EXPECT_EQ(judge.silent_for(now), 130s);

    // A round asked for while one runs is not asked again.
    judge.start_over();
    now += 1s;
    ASSERT_TRUE(judge.observe(now, {}));
    judge.probe_started();
    EXPECT_FALSE(judge.observe(now + 1s, {}));

    // Nowhere to probe: asked again only by the rules, not at every sample.
    TrafficJudge blind;
    ASSERT_TRUE(blind.observe(Clock::time_point{}, {}));
    blind.no_probe_possible(Clock::time_point{});
    EXPECT_FALSE(blind.observe(Clock::time_point{} + 1s, {}));
    EXPECT_EQ(blind.verdict(), "unknown");
}

TEST(TunnelDevice, CountersComeFromTheDevicesLineOfNetDev) {
    const std::string net_dev = R"(Inter-|   Receive                            |  Transmit
 face |bytes packets errs drop fifo frame compressed multicast|bytes packets errs drop fifo colls carrier compressed
    lo:  1000      10    0    0    0     0          0         0  1000      10    0    0    0     0       0          0
 tun10:   500       5    0    0    0     0          0         0   480       4    0  111    0     0       0          0
  tun1:    70       7    0    0    0     0          0         0    60       6    0    2    0     0       0          0
)";
    EXPECT_EQ(parse_net_dev(net_dev, "tun1"), (TunCounters{.received = 7, .sent = 8}));
    EXPECT_EQ(parse_net_dev(net_dev, "tun10"), (TunCounters{.received = 5, .sent = 115}));
    EXPECT_EQ(parse_net_dev(net_dev, "tun"), std::nullopt);
    EXPECT_EQ(parse_net_dev("  tun1: 1 2 3\n", "tun1"), std::nullopt);
}

}  // namespace
}  // namespace zarn
