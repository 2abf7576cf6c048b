#include "ui/gateways/app_launcher.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include "ui/launch_helper.hpp"

extern char** environ;

namespace zarn::ui {
namespace {

// Enough for zarnctl's error and its causes; more is read and dropped.
constexpr std::size_t kept_output = 4096;

std::string self_path() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string ending_of(int status) {
    if (WIFEXITED(status)) return "zarnctl ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "zarnctl was ended by signal " + std::to_string(WTERMSIG(status));
    return "zarnctl ended";
}

// zarnctl's "Error: ..." line (its causes follow on lines of their own), else its last line.
std::string refusal_of(std::string_view output, int status) {
    std::string last;
    std::size_t at = 0;
    while (at < output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        const std::string line = trimmed(output.substr(at, end - at));
        at = end + 1;
        if (line.starts_with("Error: ")) return line.substr(7);
        if (!line.empty()) last = line;
    }
    return last.empty() ? ending_of(status) : last;
}

// Reads zarnctl's standard error to its end, reports, and reaps the process whenever it ends.
void watch_launch(int pipe_end, pid_t pid, const std::string& name, const LaunchReport& report) {
    std::string output;
    std::array<char, 512> buffer{};
    for (;;) {
        const ssize_t got = ::read(pipe_end, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (output.size() < kept_output) output.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(pipe_end);
    const auto mark = output.find(handed_over_mark);
    if (mark == std::string::npos) {
        const int status = reap(pid);
        return report(std::unexpected(refusal_of(output, status)));
    }
    if (std::string why = trimmed(std::string_view(output).substr(mark + 1)); !why.empty()) {
        reap(pid);
        return report(std::unexpected(std::move(why)));
    }
    report(name + " started outside the VPN (PID " + std::to_string(pid) + ")");
    // The command may run for hours: this thread waits only to reap it.
    reap(pid);
}

// Moves `fd` above the descriptors the child is given, keeping close-on-exec.
int above_standard(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, saved_stderr_fd + 1);
    ::close(fd);
    return moved;
}

}  // namespace

Outcome<std::vector<std::string>> command_words(std::string_view text) {
    wordexp_t expanded{};
    const std::string copy(text);
    const int result = ::wordexp(copy.c_str(), &expanded, WRDE_NOCMD);
    switch (result) {
        case 0: break;
        case WRDE_BADCHAR:
            return std::unexpected(
                "the command holds one of | & ; < > ( ) { } or a line break: quote it to pass it as it is");
        case WRDE_CMDSUB: return std::unexpected("the command holds $( ) or ` `: commands inside it are not run");
        case WRDE_SYNTAX: return std::unexpected("the command has a quote that is not closed");
        case WRDE_NOSPACE: ::wordfree(&expanded); return std::unexpected("not enough memory to read the command");
        default: return std::unexpected("the command cannot be read");
    }
    std::vector<std::string> words(expanded.we_wordv, expanded.we_wordv + expanded.we_wordc);
    ::wordfree(&expanded);
    if (words.empty()) return std::unexpected("type a command to launch");
    return words;
}

std::string zarnctl_program() {
    const std::string self = self_path();
    if (!self.empty()) {
        const std::filesystem::path beside = std::filesystem::path(self).parent_path() / "zarnctl";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return "zarnctl";
}

void launch_outside_vpn(const std::vector<std::string>& words, const std::filesystem::path& socket,
                        LaunchReport report) {
    const std::string self = self_path();
    if (self.empty()) return report(std::unexpected("cannot find the zarn_ui program to launch through"));
    std::vector<std::string> argv{zarnctl_program(),
                                  "--socket",
                                  socket.string(),
                                  "exclude",
                                  "--",
                                  self,
                                  std::string(exec_with_saved_stderr_flag),
                                  "--"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> pointers;
    for (std::string& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);

    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        return report(std::unexpected("cannot make a pipe: " + std::string(std::strerror(errno))));
    const int read_end = above_standard(ends[0]);
    const int write_end = above_standard(ends[1]);
    if (read_end < 0 || write_end < 0) {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        return report(std::unexpected("cannot make a pipe: " + std::string(std::strerror(errno))));
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // The GUI's standard error waits as descriptor 3 (/dev/null when it has none), then
    // the pipe takes its place; nothing else of the GUI's (the X connection, the bus) goes along.
    if (::fcntl(STDERR_FILENO, F_GETFD) >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, saved_stderr_fd);
    else ::posix_spawn_file_actions_addopen(&actions, saved_stderr_fd, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, write_end, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, saved_stderr_fd + 1);
    // The GUI ignores SIGPIPE; an app starts as from a shell, in a group of its own.
    sigset_t defaults;
    sigset_t mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &mask);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawnp, never fork: the GUI has threads of its own. A name with a slash is
    // taken as it is.
    const int spawned = ::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(write_end);
    if (spawned != 0) {
        ::close(read_end);
        return report(std::unexpected("cannot start " + argv[0] + ": " + std::strerror(spawned)));
    }
    try {
        std::thread([read_end, pid, name = words.front(), report] {
            watch_launch(read_end, pid, name, report);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: nobody hears zarnctl's answer, and the process is reaped
        // when the GUI exits.
        ::close(read_end);
        report(std::unexpected("no thread to spare to watch the launch of " + words.front()));
    }
}

}  // namespace zarn::ui
