/*
 * Turns successive counter samples and probe outcomes into a verdict and a yes or no on probing.
 * observe() compares a sample with the one before, moves the time marks and then decides; the
 * calls that report on a round move the same marks. There is no clock or lock here, so the caller
 * passes `now` in rising order and makes one call at a time.
 */
#include "daemon/checks/traffic_judge.hpp"

#include <algorithm>

#include "core/protocol.hpp"

namespace zarn {

bool TrafficJudge::observe(Clock::time_point now, TunCounters counters) {
    if (!since_) since_ = now;
    if (last_) {
        // A device made again under the same name starts from zero: take it as new.
        if (counters.received < last_->received || counters.sent < last_->sent) {
            last_.reset();
            start_over();
            // start_over() has just cleared it, and the quiet time below reads it without a check.
            since_ = now;
        }
    }
    if (last_) {
        if (counters.received > last_->received) {
            heard_ = now;
            unanswered_from_.reset();
            verdict_ = traffic_states::flowing;
        } else if (counters.sent > last_->sent && !unanswered_from_) {
            // They went in some time since the last sample: counted from it, so the 5 s are
            // not a sample late.
            unanswered_from_ = last_at_;
        }
    }
    last_ = counters;
    last_at_ = now;
    if (probing_) return false;
    if (fresh_) return true;
    if (unanswered_from_ && now - *unanswered_from_ >= sent_unanswered_limit) return true;
    // The latest of the three marks counts. With the first sample at 0 s, a packet back at 20 s
    // and a round ended at 85 s, silence alone asks again at 145 s.
    const Clock::time_point quiet_since =
        std::max({*since_, heard_.value_or(*since_), last_round_end_.value_or(*since_)});
    return now - quiet_since >= silence_limit;
}

void TrafficJudge::probe_started() {
    probing_ = true;
    fresh_ = false;
}

void TrafficJudge::probe_answered(Clock::time_point now) {
    probing_ = false;
    verdict_ = traffic_states::flowing;
    heard_ = now;
    last_round_end_ = now;
    unanswered_from_.reset();
}

void TrafficJudge::probe_unanswered(Clock::time_point now) {
    probing_ = false;
    verdict_ = traffic_states::stalled;
    last_round_end_ = now;
    // Left set, it would ask for another round at the very next sample.
    unanswered_from_.reset();
}

void TrafficJudge::no_probe_possible(Clock::time_point now) {
    fresh_ = false;
    last_round_end_ = now;
    unanswered_from_.reset();
}

void TrafficJudge::start_over() {
    fresh_ = true;
    since_.reset();
    heard_.reset();
    unanswered_from_.reset();
    last_round_end_.reset();
}

std::chrono::seconds TrafficJudge::silent_for(Clock::time_point now) const {
    const Clock::time_point from = heard_.value_or(since_.value_or(now));
    return std::chrono::duration_cast<std::chrono::seconds>(now - from);
}

}  // namespace zarn
