#include "ui/gateways/daemon_journal.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log_redaction.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace zarn::ui {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// O_CLOEXEC: a process another thread starts meanwhile must not inherit our ends, or
// the reads below would wait for it to exit too.
std::optional<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Waits for the child however this function is left, so it never stays a zombie.
class Reaper {
public:
    explicit Reaper(pid_t pid) : pid_(pid) {}
    ~Reaper() { wait(); }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // The wait status; -1 when it could not be had.
    int wait() {
        if (pid_ <= 0) return status_;
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_;
    int status_ = -1;
};

std::unexpected<std::string> start_failed(int error) {
    return std::unexpected("journalctl failed: " + std::string(std::strerror(error)));
}

// Reads both pipes until both end, together, so a child that fills one of them while we
// wait on the other cannot stall either of us.
void drain(UniqueFd& out_pipe, UniqueFd& err_pipe, std::string& out, std::string& err) {
    std::array<char, 16 * 1024> chunk;
    while (out_pipe.get() >= 0 || err_pipe.get() >= 0) {
        pollfd entries[2] = {{.fd = out_pipe.get(), .events = POLLIN, .revents = 0},
                             {.fd = err_pipe.get(), .events = POLLIN, .revents = 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // the ends close on return, which stops a child still writing
        }
        const std::pair<UniqueFd*, std::string*> streams[2] = {{&out_pipe, &out}, {&err_pipe, &err}};
        for (int i = 0; i < 2; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) continue;
            const ssize_t got = ::read(entries[i].fd, chunk.data(), chunk.size());
            if (got > 0) streams[i].second->append(chunk.data(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                streams[i].first->reset();  // end of stream, or an error that won't mend
        }
    }
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    }
    return lines;
}

Outcome<std::vector<std::string>> read_daemon_journal() {
    std::optional<Pipe> out_pipe = make_pipe();
    if (!out_pipe) return start_failed(errno);
    std::optional<Pipe> err_pipe = make_pipe();
    if (!err_pipe) return start_failed(errno);

    // dup2 onto 1 and 2 clears close-on-exec there; every other end stays ours alone.
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);
    const char* argv[] = {"journalctl", "-u", "zarnd.service", "--no-pager", "-n", "120", nullptr};
    pid_t pid = -1;
    // posix_spawn, not fork: the GUI has threads, and only exec is safe in a forked copy of them.
    if (const int error =
            ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, const_cast<char* const*>(argv), environ);
        error != 0)
        return start_failed(error);
    Reaper reaper(pid);
    out_pipe->write.reset();
    err_pipe->write.reset();

    std::string out;
    std::string err;
    drain(out_pipe->read, err_pipe->read, out, err);
    out_pipe->read.reset();
    err_pipe->read.reset();
    const int status = reaper.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(std::string(trim_unicode_space(utf8_lossy(err))));

    std::vector<std::string> lines = split_lines(utf8_lossy(out));
    for (std::string& line : lines) line = redact_log_line(line);
    return lines;
}

}  // namespace zarn::ui
