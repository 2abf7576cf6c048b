#include "daemon/exclusion/process_facts.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace zarn {
namespace {

TEST(ProcessFacts, AProcessIsReadWithItsOwnersAndAMissingOneIsNamed) {
    const Result<ProcessFacts> self = read_process(::getpid());
    ASSERT_TRUE(self) << self.error().message;
    EXPECT_TRUE(self->owned_by(::getuid()));
    EXPECT_FALSE(self->name.empty());
    const Result<ProcessFacts> none = read_process(0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no process 0");

    // Owned whole, or not at all: a set-user-ID program a user started is not theirs.
    const ProcessFacts setuid_program{.real_uid = 1000, .effective_uid = 0, .saved_uid = 0, .name = "x", .cgroup = ""};
    EXPECT_FALSE(setuid_program.owned_by(1000));
    EXPECT_FALSE(setuid_program.owned_by(0));
}

TEST(ProcessFacts, OnlyInternetSocketsAreCounted) {
    const std::optional<int> before = inet_socket_count(::getpid());
    ASSERT_TRUE(before);
    UniqueFd local(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    UniqueFd tcp6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(local && udp && tcp6);
    EXPECT_EQ(inet_socket_count(::getpid()), *before + 2);
}

}  // namespace
}  // namespace zarn
