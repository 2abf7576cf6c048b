#include "daemon/tunnel/child_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zarn {

// Failures show "exit status: 3" rather than the bytes.
static void PrintTo(const ExitStatus& status, std::ostream* out) { *out << describe_exit(status); }

namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, DescribeExitNamesTheCodeOrTheSignal) {
    struct Case {
        ExitStatus status;
        const char* expected;
    };
    const Case cases[] = {
        {{.code = 0}, "exit status: 0"},
        {{.code = 3}, "exit status: 3"},
        {{.code = 255}, "exit status: 255"},
        {{.signal = SIGKILL}, "signal: 9 (SIGKILL)"},
        {{.signal = SIGTERM}, "signal: 15 (SIGTERM)"},
        {{.signal = SIGSEGV, .core_dumped = true}, "signal: 11 (SIGSEGV) (core dumped)"},
        {{.signal = 40}, "signal: 40"},  // real-time signals have no abbreviation
        {{.signal = 40, .core_dumped = true}, "signal: 40 (core dumped)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_exit(c.status), c.expected);
}

class ChildProcessTest : public ::testing::Test {
protected:
    std::shared_ptr<ChildProcess> start(const std::string& program, const std::string& script) {
        auto child = ChildProcess::start(io_.get_executor(), program, {"-c", script});
        EXPECT_TRUE(child) << child.error().message;
        return child ? *child : nullptr;
    }

    // Runs the loop until its work is done; 10 s is only a guard against a hang.
    void run_loop() {
        io_.restart();
        io_.run_for(10s);
    }

    std::optional<ExitStatus> reap(ChildProcess& child) {
        std::optional<ExitStatus> status;
        asio::co_spawn(io_, child.reap(), [&](std::exception_ptr, ExitStatus s) { status = s; });
        run_loop();
        return status;
    }

    std::optional<ExitStatus> exit_code_of(const std::string& script) {
        const auto child = start("/bin/sh", script);
        if (!child) return std::nullopt;
        return reap(*child);
    }

    asio::io_context io_;
};

TEST_F(ChildProcessTest, PeekingAtAnEndedChildLeavesItToBeReaped) {
    const auto child = start("/bin/sh", "exit 3");
    ASSERT_TRUE(child);
    std::optional<ExitStatus> peeked;
    for (int i = 0; i < 1000 && !peeked; ++i) {
        peeked = child->exit_status();
        if (!peeked) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(peeked, ExitStatus{.code = 3});
    EXPECT_EQ(child->exit_status(), ExitStatus{.code = 3});

    EXPECT_EQ(reap(*child), ExitStatus{.code = 3});
    EXPECT_EQ(child->exit_status(), ExitStatus{.code = 3});
    EXPECT_FALSE(child->kill());
}

TEST_F(ChildProcessTest, AKilledChildIsReapedAndEveryoneWaitingHearsOfIt) {
    const auto child = start("/bin/sh", "exec sleep 30");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->exit_status(), std::nullopt);

    int ended = 0;
    const auto wait_for_end = [&]() -> asio::awaitable<void> {
        co_await child->ended();
        ++ended;
    };
    asio::co_spawn(io_, wait_for_end(), [](std::exception_ptr) {});
    std::optional<ExitStatus> reaped;
    asio::co_spawn(io_, child->reap(), [&](std::exception_ptr, ExitStatus s) { reaped = s; });
    io_.poll();
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(child->exit_status(), std::nullopt);

    EXPECT_TRUE(child->kill());
    run_loop();
    EXPECT_EQ(reaped, ExitStatus{.signal = SIGKILL});
    EXPECT_EQ(ended, 1);

    // After the reap: the status stays known, ended() no longer waits, and there is nothing to signal.
    EXPECT_EQ(child->exit_status(), ExitStatus{.signal = SIGKILL});
    asio::co_spawn(io_, wait_for_end(), [](std::exception_ptr) {});
    run_loop();
    EXPECT_EQ(ended, 2);
    EXPECT_FALSE(child->kill());
}

TEST_F(ChildProcessTest, ProgramsAreFoundThroughPathOrFailWithTheSystemsMessage) {
    const auto bare = start("sh", "exit 7");
    ASSERT_TRUE(bare);
    EXPECT_EQ(reap(*bare), ExitStatus{.code = 7});

    const std::string no_such_file = std::error_code(ENOENT, std::system_category()).message();
    for (const char* missing : {"/nonexistent/zarn-missing-program", "zarn-missing-program"}) {
        const auto child = ChildProcess::start(io_.get_executor(), missing, {});
        ASSERT_FALSE(child) << missing;
        EXPECT_EQ(child.error().message, no_such_file) << missing;
    }
}

// Puts into this process what a child must not inherit (an ignored SIGPIPE, a blocked
// signal, a descriptor without close-on-exec) and one thing it must (an environment
// variable); takes all of it back when done.
class InheritanceBait {
public:
    static constexpr const char* variable = "ZARN_CHILD_PROCESS_TEST";

    InheritanceBait() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &old_sigpipe_);
        sigset_t usr1;
        ::sigemptyset(&usr1);
        ::sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
        const int opened = ::open("/dev/null", O_RDONLY);
        leaked_fd_ = ::fcntl(opened, F_DUPFD, 100);  // F_DUPFD leaves close-on-exec off
        ::close(opened);
        ::setenv(variable, "inherited", 1);
    }
    ~InheritanceBait() {
        ::unsetenv(variable);
        ::close(leaked_fd_);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGPIPE, &old_sigpipe_, nullptr);
    }
    InheritanceBait(const InheritanceBait&) = delete;
    InheritanceBait& operator=(const InheritanceBait&) = delete;

    int leaked_fd() const { return leaked_fd_; }

private:
    struct sigaction old_sigpipe_ {};
    sigset_t old_mask_{};
    int leaked_fd_ = -1;
};

TEST_F(ChildProcessTest, TheChildGetsNullStreamsDefaultSignalsOurEnvironmentAndNoOtherDescriptor) {
    const InheritanceBait bait;
    ASSERT_GE(bait.leaked_fd(), 100);
    ASSERT_EQ(::fcntl(bait.leaked_fd(), F_GETFD) & FD_CLOEXEC, 0);

    // Each script exits 0 only when what it checks holds ($$ is the shell started).
    const std::string scripts[] = {
        "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 1; done",
        "[ -e /proc/$$/fd/2 ] && [ ! -e /proc/$$/fd/" + std::to_string(bait.leaked_fd()) + " ]",
        // Signals 1 to 31 (SIGPIPE among them): glibc's spawn itself leaves its two
        // internal signals, 32 and 33, ignored, and the spawn settings cannot name them.
        "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status) && [ -n \"$ignored\" ] &&"
        " [ $((0x$ignored & 0x7fffffff)) -eq 0 ]",
        // Builtins only: while the shell waits for a command it starts, it may block
        // SIGCHLD itself, and a command reading its mask could see that.
        "while read -r key value; do case $key in SigBlk:) exit $((0x$value != 0));; esac; done"
        " < /proc/$$/status; exit 1",
        std::string("[ \"$") + InheritanceBait::variable + "\" = inherited ]",
    };
    for (const std::string& script : scripts) EXPECT_EQ(exit_code_of(script), ExitStatus{.code = 0}) << script;
}

}  // namespace
}  // namespace zarn
