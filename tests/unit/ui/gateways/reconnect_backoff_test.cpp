// The wait between attempts to reach the watch: from half a second up to three, and
// short again once an attempt got through.

#include "ui/gateways/reconnect_backoff.hpp"

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectBackoff, DoublesFromHalfASecondUpToThreeAndStartsOverOnceThrough) {
    ReconnectBackoff backoff;
    for (auto wait : {500ms, 1000ms, 2000ms, 3000ms, 3000ms}) EXPECT_EQ(backoff.next(), wait);
    backoff.reset();
    EXPECT_EQ(backoff.next(), 500ms);
    EXPECT_EQ(backoff.next(), 1000ms);
}

}  // namespace
}  // namespace zarn::ui
