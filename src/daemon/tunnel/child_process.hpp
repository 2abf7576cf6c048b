#pragma once
// One started child process, known by a pidfd rather than by its PID: signals and
// exit checks reach exactly the process we started, even after its PID is reused.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <sys/types.h>

#include "core/error.hpp"
#include "daemon/async/async_event.hpp"

namespace zarn {

struct ExitStatus {
    int code = 0;    // when it exited on its own
    int signal = 0;  // when a signal ended it (then `code` means nothing)
    bool core_dumped = false;

    bool operator==(const ExitStatus&) const = default;
};

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when it did.
std::string describe_exit(const ExitStatus& status);

class ChildProcess {
public:
    // Starts `program` (a bare name is looked up in PATH) with `arguments`, standard
    // input on /dev/null, standard output and error on `output` (/dev/null when -1), and
    // the daemon's environment, working directory and user.
    // Nothing else of the daemon's leaks in: no open descriptor beyond the three
    // streams, no blocked signal, and no ignored standard signal (the C library keeps
    // its two internal real-time signals ignored in children it spawns).
    static Result<std::shared_ptr<ChildProcess>> start(asio::any_io_executor executor,
                                                       const std::filesystem::path& program,
                                                       const std::vector<std::string>& arguments, int output = -1);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pidfd only: the process keeps running and is not reaped.
    ~ChildProcess() = default;

    // The process ID, to look the process up in /proc. Never signal through it: once
    // the process is reaped the number may name another.
    pid_t pid() const { return pid_; }

    // Sends SIGKILL; false when it could not be sent (for instance once reaped).
    bool kill();

    // Without blocking: how the process ended, or nothing while it runs (or when the
    // question fails). Does not reap it.
    std::optional<ExitStatus> exit_status();

    // Waits until the process ends, reaps it and returns how it ended. Only one task
    // may call it; everyone else waits with ended().
    asio::awaitable<ExitStatus> reap();

    // Waits until reap() has reaped the process.
    asio::awaitable<void> ended() { co_await reaped_.wait(); }

private:
    ChildProcess(pid_t pid, asio::posix::stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_;  // for /proc and the record a later run reads; signals go through the pidfd
    asio::posix::stream_descriptor pidfd_;
    std::mutex status_mutex_;
    std::optional<ExitStatus> reaped_status_;
    AsyncEvent reaped_;
};

}  // namespace zarn
