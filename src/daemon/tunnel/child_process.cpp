#include "daemon/tunnel/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/async.hpp"
#include "daemon/tunnel/pidfd.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zarn {
namespace {

ExitStatus exit_status_of(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED: return ExitStatus{.code = info.si_status};
        case CLD_DUMPED: return ExitStatus{.signal = info.si_status, .core_dumped = true};
        default: return ExitStatus{.signal = info.si_status};
    }
}

// How the process behind `pidfd` ended, without blocking; nothing while it runs or
// when the question fails. `flags` may add WNOWAIT to leave it unreaped.
std::optional<ExitStatus> poll_exit(int pidfd, int flags) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | flags) != 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    return exit_status_of(info);
}

// The spawn settings that keep the daemon's own state out of the child.
class SpawnSettings {
public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // 0, or the error number of the first step that failed.
    int prepare(int output) {
        if (int e = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return e;
        if (output < 0) {
            if (int e = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0))
                return e;
        } else if (int e = ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO)) {
            return e;
        }
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO)) return e;
        // Our sockets are not close-on-exec; a client holding a request's connection
        // or the listening socket would keep them open after we close them.
        if (int e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return e;
        // The daemon ignores SIGPIPE; the client gets every signal at its default.
        sigset_t defaults;
        ::sigfillset(&defaults);
        ::sigdelset(&defaults, SIGKILL);
        ::sigdelset(&defaults, SIGSTOP);
        sigset_t unblocked;
        ::sigemptyset(&unblocked);
        if (int e = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return e;
        if (int e = ::posix_spawnattr_setsigmask(&attributes_, &unblocked)) return e;
        return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

std::string describe_exit(const ExitStatus& status) {
    if (status.signal == 0) return fmt::format("exit status: {}", status.code);
    std::string text = fmt::format("signal: {}", status.signal);
    if (const char* name = ::sigabbrev_np(status.signal)) text += fmt::format(" (SIG{})", name);
    if (status.core_dumped) text += " (core dumped)";
    return text;
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(asio::any_io_executor executor,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments, int output) {
    SpawnSettings settings;
    if (int e = settings.prepare(output)) return fail(Error::system(std::error_code(e, std::system_category())));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int e = ::posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attributes(), argv.data(), environ))
        return fail(Error::system(std::error_code(e, std::system_category())));

    // Nothing else in the daemon reaps children, so the PID still names our child here,
    // at worst as a zombie, which a pidfd can still be opened for.
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const std::error_code error(errno, std::system_category());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(Error::system(error));
    }
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, asio::posix::stream_descriptor(executor, pidfd)));
}

bool ChildProcess::kill() { return pidfd_send_signal(pidfd_.native_handle(), SIGKILL) == 0; }

std::optional<ExitStatus> ChildProcess::exit_status() {
    // Under the lock reap() takes, so the status is either still with the kernel or stored.
    std::lock_guard hold(status_mutex_);
    if (reaped_status_) return reaped_status_;
    return poll_exit(pidfd_.native_handle(), WNOWAIT);
}

asio::awaitable<ExitStatus> ChildProcess::reap() {
    for (;;) {
        // A pidfd turns readable when its process ends.
        auto [error] = co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
        if (error) {
            // Not expected from a pidfd; retry calmly rather than spin.
            asio::steady_timer pause(pidfd_.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
        }
        std::optional<ExitStatus> status;
        {
            std::lock_guard hold(status_mutex_);
            status = reaped_status_ = poll_exit(pidfd_.native_handle(), 0);
        }
        if (status) {
            reaped_.set();
            co_return *status;
        }
    }
}

}  // namespace zarn
