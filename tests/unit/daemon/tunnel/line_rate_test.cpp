#include "daemon/tunnel/line_rate.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

using namespace std::chrono_literals;

TEST(LineRate, ABurstThenTheSteadyRate) {
    LineRate rate;
    const auto start = LineRate::Clock::now();
    std::size_t taken = 0;
    for (std::size_t i = 0; i < 3 * LineRate::burst; ++i) taken += rate.take(start);
    EXPECT_EQ(taken, LineRate::burst);
    // A second later, a second's worth; a long pause refills no more than a burst.
    taken = 0;
    for (std::size_t i = 0; i < 3 * LineRate::burst; ++i) taken += rate.take(start + 1s);
    EXPECT_EQ(taken, LineRate::per_second);
    taken = 0;
    for (std::size_t i = 0; i < 3 * LineRate::burst; ++i) taken += rate.take(start + 1h);
    EXPECT_EQ(taken, LineRate::burst);
}

}  // namespace
}  // namespace zarn
