#pragma once
// The traffic check's judgement, apart from its clock and its I/O: fed the tunnel
// device's counters about once a second and the outcome of each round of probes, it says
// when to probe and whether traffic flows.
//
// Passive first: packets that came back after the last ones went in mean the tunnel
// carries traffic. A probe round is asked for only when the counters cannot tell: when the
// device first appears (or the check starts over), when packets went in for 5 s with
// nothing back, and when nothing at all came back for 60 s.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/checks/tunnel_device.hpp"

namespace zarn {

class TrafficJudge {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto sent_unanswered_limit = std::chrono::seconds(5);
    static constexpr auto silence_limit = std::chrono::seconds(60);

    // The counters at `now`. True when a probe round should start now; none is asked
    // for while one is running.
    bool observe(Clock::time_point now, TunCounters counters);
    // The round asked for has begun; it ends with one of the two calls below.
    void probe_started();
    void probe_answered(Clock::time_point now);
    void probe_unanswered(Clock::time_point now);
    // The counters just after an answered round: its own answer is not news of the
    // tunnel's traffic, and must not put off the next look by a sample.
    void rebase(Clock::time_point now, TunCounters counters) {
        last_ = counters;
        last_at_ = now;
    }
    // A round was due but there is nowhere to send it: asked again by the rules above.
    void no_probe_possible(Clock::time_point now);
    // A place to probe has just become known: a round at the next sample.
    void ask_probe() { fresh_ = true; }
    // After a gap in the samples (a suspend): the counters' history says nothing about
    // the network now, so the check starts over and probes as for a new device.
    void start_over();

    std::string_view verdict() const { return verdict_; }  // one of traffic_states
    // How long nothing has come back through the tunnel, at `now`.
    std::chrono::seconds silent_for(Clock::time_point now) const;

private:
    std::string_view verdict_ = "unknown";
    std::optional<TunCounters> last_;
    Clock::time_point last_at_{};
    std::optional<Clock::time_point> since_;            // the first sample: the silence counts from here at most
    std::optional<Clock::time_point> heard_;            // the last time something came back
    std::optional<Clock::time_point> unanswered_from_;  // packets went in with nothing back since
    std::optional<Clock::time_point> last_round_end_;
    bool fresh_ = true;  // no round yet since the start (over)
    bool probing_ = false;
};

}  // namespace zarn
