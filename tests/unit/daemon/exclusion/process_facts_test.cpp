#include "daemon/exclusion/process_facts.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
    ProcessFacts setuid_program;
    setuid_program.real_uid = 1000;
    EXPECT_FALSE(setuid_program.owned_by(1000));
    EXPECT_FALSE(setuid_program.owned_by(0));
}

// A process in a container has a number of its own there, which is another's here.
TEST(ProcessFacts, AProcessInAnotherPidNamespaceIsToldApart) {
    EXPECT_EQ(read_process(::getpid())->pid_namespaces, 1);
    if (::geteuid() != 0) GTEST_SKIP() << "making a PID namespace needs root";
    const pid_t unshare = ::fork();
    ASSERT_GE(unshare, 0);
    if (unshare == 0) {
        ::execl("/usr/bin/unshare", "unshare", "--pid", "--fork", "/bin/sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The sleep is unshare's child; wait (bounded) until it has its numbers.
    std::optional<ProcessFacts> inner;
    for (int tries = 0; tries < 200 && !inner; ++tries) {
        std::ifstream children("/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) + "/children");
        pid_t child = 0;
        if (children >> child) {
            if (Result<ProcessFacts> facts = read_process(child); facts && facts->name == "sleep") inner = *facts;
        }
        if (!inner) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(unshare, SIGKILL);
    ::waitpid(unshare, nullptr, 0);
    ASSERT_TRUE(inner) << "the sleep in its own PID namespace never showed";
    EXPECT_EQ(inner->pid_namespaces, 2);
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
