/*
 * Runs a command as a child process, feeds it text on standard input and collects what it prints,
 * within a time limit. run_tool() makes three pipes, spawns the program, closes its own copies of
 * the child's ends and lets exchange() poll the pipes together; afterwards it kills the child if
 * time ran out, and reaps it either way. run_nft() is the same with the program fixed to nft, and
 * has_table_with_comment() searches the text such a run printed.
 */
#include "daemon/firewall/nft_command.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

extern char** environ;

namespace zarn {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int ends[2];
    // Close-on-exec leaves the child only the three copies made by dup2. If it also inherited the
    // write end of its own standard input, it would never see the end of that input.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return fail(
            Error::from_system("cannot make a pipe for a command", std::error_code(errno, std::generic_category())));
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Feeds `input` and drains both outputs until the command closes them or `limit` passes.
bool exchange(UniqueFd in_fd, int out, int err, std::string_view input, CommandOutput& result,
              std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + limit;
    std::size_t fed = 0;
    // With nothing to feed, closing the pipe at once gives the command an immediate end of input
    // instead of a wait.
    if (input.empty()) in_fd.reset();
    bool out_open = true;
    bool err_open = true;
    std::array<char, 4096> buffer{};
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // The time left is cut to whole milliseconds, so 0.4 ms counts as none. Returning here
        // also keeps a negative timeout from poll(), which would take it as waiting without end.
        if (left <= 0) return false;
        // poll() skips an entry whose descriptor is -1, so a finished stream keeps its slot and
        // the indexes below stay fixed.
        pollfd fds[3] = {
            {in_fd ? in_fd.get() : -1, POLLOUT, 0}, {out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(left)) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (in_fd && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t wrote = ::write(in_fd.get(), input.data() + fed, input.size() - fed);
            if (wrote > 0) fed += static_cast<std::size_t>(wrote);
            if (wrote < 0 && errno != EINTR && errno != EAGAIN) fed = input.size();  // it stopped reading
            // Closing the pipe is what tells the command that its input is complete. A command
            // that stopped reading takes the same way out, and its output is still drained.
            if (fed == input.size()) in_fd.reset();
        }
        const auto drain = [&](const pollfd& fd, bool& open, std::string& into) {
            // A hangup has to lead to a read too: a stream closed without output may report only
            // POLLHUP, and the read of 0 bytes is what marks it closed and lets the loop end.
            if (!open || (fd.revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
            const ssize_t got = ::read(fd.fd, buffer.data(), buffer.size());
            // One read per turn takes at most 4096 bytes and poll() reports the rest again, so
            // 10000 bytes need at least three turns.
            if (got > 0) into.append(buffer.data(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) open = false;
        };
        drain(fds[1], out_open, result.out);
        drain(fds[2], err_open, result.err);
    }
    return true;
}

}  // namespace

Result<CommandOutput> run_nft(const std::vector<std::string>& args, std::string_view input,
                              std::chrono::milliseconds limit) {
    return run_tool("nft", nft_missing, args, input, limit);
}

Result<CommandOutput> run_tool(const std::string& program, std::string_view missing,
                               const std::vector<std::string>& args, std::string_view input,
                               std::chrono::milliseconds limit) {
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    if (!in) return fail(in.error());
    if (!out) return fail(out.error());
    if (!err) return fail(err.error());

    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of `words`, which must not be changed or resized until
    // the spawn is done.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error code instead of setting errno. ENOENT is answered with the
    // caller's own text about the command not being installed.
    if (spawned == ENOENT) return fail(std::string(missing));
    if (spawned != 0)
        return fail(Error::from_system("cannot start " + program, std::error_code(spawned, std::generic_category())));
    // While this process still held a write end of the output pipes, they would never reach their
    // end, and exchange() would run to its limit even after the command had exited.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    CommandOutput result;
    const bool finished = exchange(std::move(in->write), out->read.get(), err->read.get(), input, result, limit);
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    // Reaped after a kill as well, or the dead child would stay behind as a zombie. A signal that
    // interrupts the wait only starts it again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!finished) return fail(fmt::format("{} did not finish within {} s", program, limit.count() / 1000));
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Result<bool> has_table_with_comment(std::string_view table, std::string_view comment) {
    Result<CommandOutput> listed = run_nft({"list", "table", "inet", std::string(table)}, {});
    if (!listed) return fail(listed.error());
    if (listed->exit_code != 0) {
        // `nft list` of a table that is not there fails with this.
        if (listed->err.find("No such file or directory") != std::string::npos) return false;
        return fail(Error{.message = fmt::format("cannot look for a table inet {} left behind", table),
                          .causes = {listed->err}});
    }
    // The quotes are part of the search, so a longer comment with the same beginning does not
    // match: looking for `ab` does not find `abc`.
    return listed->out.find(fmt::format("comment \"{}\"", comment)) != std::string::npos;
}

}  // namespace zarn
