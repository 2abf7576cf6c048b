#pragma once
// How many of the tunnel client's lines may reach the event log: a burst, then a steady
// rate. A chatty client must not crowd the daemon's own events out of the journal, whose
// rate limit counts the whole service.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace zarn {

class LineRate {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t burst = 200;
    static constexpr std::size_t per_second = 50;

    // Whether one more line may go now; takes its share when it may.
    bool take(Clock::time_point now) {
        if (now > last_) {
            const std::chrono::duration<double> since = now - last_;
            allowance_ = std::min<double>(burst, allowance_ + since.count() * per_second);
            last_ = now;
        }
        if (allowance_ < 1) return false;
        allowance_ -= 1;
        return true;
    }

private:
    double allowance_ = burst;
    Clock::time_point last_{};
};

}  // namespace zarn
