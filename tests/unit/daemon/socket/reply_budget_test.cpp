#include "daemon/socket/reply_budget.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/loopback_sockets.hpp"

namespace zarn {
namespace {

using testing::OwnedFd;

// A connection as the daemon holds it: our end and the client's.
struct Pair {
    OwnedFd ours;
    OwnedFd client;
};

Pair socket_pair() {
    std::array<int, 2> ends{};
    testing::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0, "socketpair");
    return Pair{OwnedFd(ends[0]), OwnedFd(ends[1])};
}

// Whether the client's end sees the daemon's end shut down.
bool was_shut(const Pair& pair) {
    pollfd entry{.fd = pair.client.get(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

// Takes `count` bytes of the hold, as a client that reads would let the socket take them.
std::optional<std::string> take(ReplyBudget::Hold& hold, std::size_t count) {
    return hold.write([count](std::string_view& rest) {
        std::string taken(rest.substr(0, count));
        rest.remove_prefix(taken.size());
        return taken;
    });
}

TEST(ReplyBudget, AReplyThatDoesNotFitCutsTheStalestHoldsFirst) {
    ReplyBudget budget(100);
    const Pair a = socket_pair();
    const Pair b = socket_pair();
    const Pair c = socket_pair();
    const Pair d = socket_pair();
    ReplyBudget::Hold first(budget);
    ReplyBudget::Hold second(budget);
    ReplyBudget::Hold third(budget);
    ASSERT_TRUE(first.keep(a.ours.get(), std::string(40, 'a')));
    ASSERT_TRUE(second.keep(b.ours.get(), std::string(30, 'b')));
    ASSERT_TRUE(third.keep(c.ours.get(), std::string(20, 'c')));
    // The first client reads: now the second is the one that has gone longest without.
    EXPECT_EQ(take(first, 5), "aaaaa");

    // 10 bytes left; 40 more wanted. The second alone is not enough; the third comes next.
    ReplyBudget::Hold newcomer(budget);
    EXPECT_TRUE(newcomer.keep(d.ours.get(), std::string(50, 'd')));
    EXPECT_EQ(take(second, 1), std::nullopt);
    EXPECT_EQ(take(third, 1), std::nullopt);
    EXPECT_TRUE(was_shut(b));
    EXPECT_TRUE(was_shut(c));
    // The reader keeps its place and its bytes.
    EXPECT_FALSE(was_shut(a));
    EXPECT_EQ(take(first, 100), std::string(35, 'a'));
    EXPECT_EQ(take(newcomer, 100), std::string(50, 'd'));
}

TEST(ReplyBudget, AReplyLargerThanAllHoldsCutsNobody) {
    ReplyBudget budget(100);
    const Pair a = socket_pair();
    const Pair b = socket_pair();
    {
        ReplyBudget::Hold held(budget);
        ASSERT_TRUE(held.keep(a.ours.get(), std::string(60, 'a')));
        ReplyBudget::Hold too_big(budget);
        EXPECT_FALSE(too_big.keep(b.ours.get(), std::string(101, 'b')));
        EXPECT_FALSE(was_shut(a));
        EXPECT_EQ(take(held, 100), std::string(60, 'a'));
    }
    // Both ended: the whole budget is there again.
    ReplyBudget::Hold whole(budget);
    EXPECT_TRUE(whole.keep(b.ours.get(), std::string(100, 'b')));
}

}  // namespace
}  // namespace zarn
