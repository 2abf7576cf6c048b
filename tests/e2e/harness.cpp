#include "harness.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/file_text.hpp"

extern char** environ;

namespace zarn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are dropped, so
// with 0.4 ms left the result is 0 and poll only looks without waiting.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string errno_text(int error) { return std::strerror(error); }

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, so each descriptor
// is closed once, on whichever path a function returns.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this check a self-move would close the descriptor and then keep nothing.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it; the caller has to close it from then on.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A connected client socket (blocking), or an empty Fd with errno set.
Fd connect_to(const fs::path& path) {
    // A path too long for the address never reaches the kernel, so errno is set by hand to give
    // callers the same kind of report as a failed connect.
    const auto address = unix_address(path);
    if (!address) {
        errno = ENAMETOOLONG;
        return Fd{};
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Fd{};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        // Closing may overwrite errno, and exchange_if_listening decides by it whether nobody is
        // listening.
        const int saved = errno;
        fd.reset();
        errno = saved;
    }
    return fd;
}

// Builds the null-terminated array that posix_spawn expects. The pointers borrow the strings' own
// storage, so `items` must outlive the result and stay unchanged meanwhile.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> pointers;
    pointers.reserve(items.size() + 1);
    for (const auto& item : items) pointers.push_back(const_cast<char*>(item.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Spawns `argv` with a clean signal state (SIGPIPE at its default, nothing blocked), so a
// program that must ignore SIGPIPE has to do it itself.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, posix_spawn_file_actions_t* actions) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal the parent ignores stays ignored across exec, so SIGPIPE has to be reset
    // explicitly; the empty mask below does the same for blocked signals.
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    auto args = c_strings(argv);
    auto vars = c_strings(env);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program. The error comes
    // back as the return value, not in errno.
    const int error = ::posix_spawn(&pid, argv.at(0).c_str(), actions, &attributes, args.data(), vars.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << argv.at(0) << ": " << errno_text(error);
        return -1;
    }
    return pid;
}

}  // namespace

namespace {

// The built program, or the one the environment names: a test run against the binaries
// of an earlier build shows whether a new test catches what it was written for.
fs::path program(const char* override_name, const char* built) {
    // An override set to the empty string counts as unset.
    const char* chosen = std::getenv(override_name);
    return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::path(built);
}

}  // namespace

fs::path zarnd_path() { return program("ZARN_E2E_ZARND", ZARN_E2E_ZARND); }
fs::path zarnctl_path() { return program("ZARN_E2E_ZARNCTL", ZARN_E2E_ZARNCTL); }

std::vector<std::string> zarnctl(std::vector<std::string> args) {
    args.insert(args.begin(), zarnctl_path().string());
    return args;
}

Env clean_env() {
    // The catalog address is on loopback, where nothing listens, so that no daemon
    // of a test ever reaches out to the build's catalog host.
    Env env{"PATH=/usr/local/bin:/usr/bin:/bin", "ZARN_CATALOG_URL=https://127.0.0.1:9/api/servers.json"};
    // Sanitizer builds keep the settings their test run asked for.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

// Settings in `extra` replace defaults of the same name, because with_settings removes the old
// entry first.
Env clean_env(std::initializer_list<std::string> extra) { return with_settings(clean_env(), Env(extra)); }

// Applies the settings in order, so the last of several with one name wins: {"A=1"} with {"A=2",
// "A=3"} ends as {"A=3"}. A name appears only once afterwards, which spares the child an ambiguous
// lookup.
Env with_settings(Env env, const Env& settings) {
    for (const std::string& setting : settings) {
        // The name keeps its '=', so that setting "PATH=" leaves a variable such as "PATH_EXTRA="
        // alone.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
        env.push_back(setting);
    }
    return env;
}

bool running_as_root() { return ::geteuid() == 0; }

// Only root can switch users, so for anyone else the command is returned as it is. setpriv
// replaces itself with the command by exec, so the pid that spawn returns is still the program's
// own and signals reach it directly.
std::vector<std::string> as_ordinary_user(std::vector<std::string> argv) {
    if (!running_as_root()) return argv;
    std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody_uid),
                                     "--regid=" + std::to_string(nobody_gid), "--clear-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Without root the files already belong to the user running the tests, so only the mode is set.
// The mode replaces the old permission bits instead of adding to them.
void give_to_ordinary_user(const fs::path& path, fs::perms mode) {
    if (running_as_root() && ::chown(path.c_str(), nobody_uid, nobody_gid) != 0)
        throw std::runtime_error("chown " + path.string() + ": " + errno_text(errno));
    fs::permissions(path, mode, fs::perm_options::replace);
}

// Runs a program to its end and collects both output streams. A failed start or a timeout is
// recorded as a test failure, not thrown, and the caller still gets a result with whatever was
// read.
RunResult run(const std::vector<std::string>& argv, const Env& env, Stdin input) {
    RunResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << errno_text(errno);
        return result;
    }
    // From here the four ends close themselves on return. They are close-on-exec, so the child
    // keeps only the copies that the dup2 actions place on its descriptors 1 and 2.
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The two choices differ for the child: /dev/null gives it an immediate end of input, while
    // the other leaves it with no descriptor 0 at all.
    if (input == Stdin::null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    const pid_t pid = spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file while it
    // still held them.
    out_write.reset();
    err_write.reset();
    if (pid < 0) return result;

    const auto deadline = Clock::now() + run_deadline;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    // Both pipes are drained together, since a child blocked on a full stderr pipe would never
    // finish its stdout. The loop ends at end of file on both, so a descendant that keeps them
    // open holds it until the deadline.
    while (out_open || err_open) {
        // poll skips an entry whose descriptor is negative, which takes a finished stream out of
        // the wait while the indices stay 0 for stdout and 1 for stderr.
        pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = true;
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and marks that
            // stream as ended.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << argv.at(0) << " did not finish in time; stderr so far: " << result.err;
    }
    int wait_status = 0;
    // Reached after a timeout too, where the SIGKILL lets the wait end, so the child does not
    // remain as a zombie. Such a run reports signal 9.
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    return result;
}

// ---- Daemon ----

pid_t spawn_logged(const std::vector<std::string>& argv, const Env& env, const fs::path& out_path,
                   const fs::path& err_path) {
    // The child gets files instead of pipes, so nobody has to read its output while it runs and
    // the text remains after it ends. Old contents are truncated.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A daemon still running at the end is stopped the way its service manager would, so a
// tunnel client it started goes with it instead of outliving the test.
Daemon::~Daemon() { stop(SIGTERM); }

// Returns true only once the socket accepts a connection. On failure the test is marked failed
// with the daemon's stderr, and pid_ is -1 again, so no later call signals a process that is gone.
bool Daemon::start(const std::vector<std::string>& argv, const Env& env, const fs::path& socket,
                   const fs::path& log_dir) {
    // Numbers the starts across the whole test process, so that a second daemon in the same log
    // directory does not overwrite the first one's logs.
    static std::atomic<int> started{0};
    const std::string tag = "zarnd-" + std::to_string(started++);
    socket_ = socket;
    const fs::path out_path = log_dir / (tag + ".stdout");
    const fs::path err_path = log_dir / (tag + ".stderr");
    stderr_path_ = err_path;

    // Taken before the spawn, as ready_at_ is taken after the first connection, so the two enclose
    // the moment the daemon started; start_time_in relies on that.
    spawned_at_ = unix_seconds();
    pid_ = spawn_logged(argv, env, out_path, err_path);
    if (pid_ < 0) return false;

    const auto deadline = Clock::now() + startup_deadline;
    while (Clock::now() < deadline) {
        int wait_status = 0;
        // Looked at on each round so that a daemon that dies early fails the test at once, with
        // its wait status, instead of using up the whole deadline.
        if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "zarnd ended before its socket " << socket << " came up (wait status " << wait_status
                          << "); stderr: " << stderr_text();
            return false;
        }
        // The probe is a real connection, closed again without a byte sent, so the daemon sees at
        // least one empty client before the test's own.
        if (connects(socket)) {
            ready_at_ = unix_seconds();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "zarnd's socket " << socket << " did not come up in time; stderr: " << stderr_text();
    kill();
    return false;
}

// State, socket and logs all lie in `dir`, so it has to outlive the daemon. The tunnel client's
// path is one that is not expected to exist.
bool Daemon::start_in(const TempDir& dir) {
    const fs::path socket = dir / "zarnd.sock";
    return start({zarnd_path(), "--state-dir", dir / "state", "--socket", socket, "--trusttunnel", "/nonexistent"},
                 clean_env(), socket, dir.path());
}

// Asking also reaps a daemon that has ended. Its exit status is dropped then, and a later stop
// returns nothing.
bool Daemon::alive() {
    if (pid_ < 0) return false;
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string Daemon::stderr_text() const {
    return stderr_path_.empty() ? std::string{} : testing::read_file(stderr_path_);
}

namespace {

// The text after "`name`:" in /proc/PID/status.
std::optional<std::string> proc_status_field(pid_t pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon has to follow the name directly, so that a longer field name with the same
        // beginning does not match.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
            return line.substr(name.size() + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> Daemon::rss_kib() const {
    const auto field = proc_status_field(pid_, "VmRSS");  // "   1234 kB"
    if (!field) return std::nullopt;
    // stoull skips the leading blanks and stops at the unit, so "   1234 kB" gives 1234.
    return std::stoull(*field);
}

std::optional<std::uint64_t> Daemon::rss_anon_kib() const {
    const auto field = proc_status_field(pid_, "RssAnon");  // "   1234 kB"
    if (!field) return std::nullopt;
    return std::stoull(*field);
}

std::optional<bool> Daemon::ignores(int signal) const {
    const auto field = proc_status_field(pid_, "SigIgn");  // a hexadecimal mask, bit N-1 for signal N
    if (!field) return std::nullopt;
    // For SIGPIPE, signal 13, the mask is shifted right by 12, so a SigIgn of 0000000000001000
    // gives true.
    return ((std::stoull(*field, nullptr, 16) >> (signal - 1)) & 1u) != 0;
}

// Sends the signal and waits for the end. The result is the exit code, or 128 plus the signal's
// number as a shell reports it: a daemon killed by SIGTERM (15) gives 143. Nothing is returned
// when none was running or when it outlasted the deadline and had to be killed.
std::optional<int> Daemon::stop(int signal) {
    if (pid_ < 0) return std::nullopt;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + run_deadline;
    int wait_status = 0;
    // Polled with WNOHANG because a blocking waitpid has no timeout.
    while (::waitpid(pid_, &wait_status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return 128 + WTERMSIG(wait_status);
}

// Waits without a deadline, since SIGKILL can be neither caught nor ignored. Afterwards the pid is
// reaped and forgotten, which makes a second call harmless.
void Daemon::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

// ---- raw exchanges ----

std::optional<sockaddr_un> unix_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero needs a place too: sun_path holds 108 bytes on Linux, so 107 characters
    // is the longest path accepted.
    if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The temporary Fd closes the connection again before this returns.
bool connects(const fs::path& socket) { return connect_to(socket).get() >= 0; }

namespace {

// Declared ahead because both callers come before the definition. It takes the Fd by value, so the
// connection is closed when the exchange is over.
Exchange exchange_on(Fd fd, std::string_view request, bool half_close);

}  // namespace

Exchange raw_exchange(const fs::path& socket, std::string_view request, bool half_close) {
    Fd fd = connect_to(socket);
    if (fd.get() < 0) {
        ADD_FAILURE() << "cannot connect to " << socket << ": " << errno_text(errno);
        return Exchange{};
    }
    return exchange_on(std::move(fd), request, half_close);
}

std::optional<Exchange> exchange_if_listening(const fs::path& socket, std::string_view request) {
    Fd fd = connect_to(socket);
    if (fd.get() < 0) {
        // A missing socket file, or one nobody listens on, is an expected answer here and gives
        // nothing; other errors fail the test.
        if (errno == ECONNREFUSED || errno == ENOENT) return std::nullopt;
        ADD_FAILURE() << "cannot connect to " << socket << ": " << errno_text(errno);
        return Exchange{};
    }
    return exchange_on(std::move(fd), request, false);
}

namespace {

// Writes and reads in the same loop on a non-blocking socket. Sending everything first could
// deadlock with a peer that stops reading until its own reply is taken.
Exchange exchange_on(Fd fd, std::string_view request, bool half_close) {
    Exchange result;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

    bool writing = true;
    const auto finish_writing = [&] {
        writing = false;
        // After a failed write there is nothing left to end, so the half-close is skipped; reading
        // goes on either way, since the peer may have answered before it stopped reading.
        if (half_close && !result.write_failed) ::shutdown(fd.get(), SHUT_WR);
    };
    if (request.empty()) finish_writing();

    const auto deadline = Clock::now() + exchange_deadline;
    for (;;) {
        // POLLOUT is asked for only while there is something to send. An idle socket is nearly
        // always writable, and poll would return at once on every round.
        pollfd pfd{fd.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return result;  // closed stays false: the peer never hung up
        if (writing && (pfd.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n =
                ::send(fd.get(), request.data() + result.written, request.size() - result.written, MSG_NOSIGNAL);
            if (n > 0) {
                result.written += static_cast<std::size_t>(n);
                if (result.written == request.size()) finish_writing();
            } else if (errno != EAGAIN && errno != EINTR) {
                result.write_failed = true;
                finish_writing();
            }
        }
        // Hang-up and error are read as well: recv returns what is still queued first, and only
        // then the end or the reset that sets `closed`.
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                result.reply.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == ECONNRESET) {
                result.closed = true;
                return result;
            } else if (errno != EAGAIN && errno != EINTR) {
                ADD_FAILURE() << "recv: " << errno_text(errno);
                return result;
            }
        }
    }
}

}  // namespace

// ---- Client ----

namespace {

// One byte, with room for one descriptor beside it: the hand-over below, both ends.
struct DescriptorMessage {
    // `message` points at members of this same object, which is why copying is deleted: a copy
    // would still point into the original.
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{.iov_base = &byte, .iov_len = 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// Connected by a child that has become `uid` (keeping our group), then handed back, so
// that the peer's credentials the daemon reads are that user's. Root only.
Fd connect_as(const fs::path& path, uid_t uid) {
    // Prepared before the fork, so that the child does not have to allocate memory.
    const auto address = unix_address(path);
    int pair[2];
    if (!address || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Fd{};
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    const pid_t child = ::fork();
    if (child < 0) return Fd{};
    if (child == 0) {
        // Nothing but system calls: this process has other threads, which the child lacks.
        int fd = -1;
        // The groups go first, because after the change of uid the process may no longer alter
        // them. The raw calls change just the calling thread, whereas the C library's wrappers
        // would try to involve the other threads too. Connecting comes last, since the peer's
        // credentials are fixed at connect.
        if (::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresuid, uid, uid, uid) == 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) fd = -1;
        }
        DescriptorMessage handed;
        if (fd >= 0) {
            cmsghdr* header = CMSG_FIRSTHDR(&handed.message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        } else {
            handed.message.msg_control = nullptr;  // the byte alone says it failed
            handed.message.msg_controllen = 0;
        }
        (void)::sendmsg(theirs.get(), &handed.message, MSG_NOSIGNAL);
        ::_exit(0);
    }
    // With this copy closed, a child that ends without sending makes recvmsg return 0 instead of
    // blocking forever.
    theirs.reset();
    DescriptorMessage handed;
    // The child opened the socket without close-on-exec; the flag sets it on the descriptor
    // received here, so later spawned programs do not inherit it.
    const ssize_t got = ::recvmsg(ours.get(), &handed.message, MSG_CMSG_CLOEXEC);
    int status = 0;
    ::waitpid(child, &status, 0);
    // One byte without a control message means that the child could not switch user or connect,
    // and the caller gets an empty Fd.
    const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&handed.message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return Fd{};
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
}

}  // namespace

Client::Client(const fs::path& socket) {
    Fd fd = connect_to(socket);
    if (fd.get() < 0) ADD_FAILURE() << "cannot connect to " << socket << ": " << errno_text(errno);
    fd_ = fd.release();
}

// The failure text has no errno, because the error happened in the child and only the bare byte
// came back. After a failure fd_ is -1.
Client::Client(const fs::path& socket, uid_t uid) {
    Fd fd = connect_as(socket, uid);
    if (fd.get() < 0) ADD_FAILURE() << "cannot connect to " << socket << " as uid " << uid;
    fd_ = fd.release();
}

// Closes early and leaves -1, so the destructor does not close the same number again. Lines
// already buffered can still be read.
void Client::hang_up() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), ended_(other.ended_) {}

// The socket is blocking and may take only part of the bytes, so the rest is sent again until none
// is left. A peer that is gone gives false, not a SIGPIPE.
bool Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// True only when new bytes were added to buffer_. False covers timeout, error and end alike;
// ended_ tells that the peer closed or reset the connection. The time limit applies to each call,
// not to a whole line.
bool Client::fill() {
    if (ended_) return false;
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(exchange_deadline).count()));
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
        buffer_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0 || errno == ECONNRESET) ended_ = true;
    return false;
}

// Returns the line with its newline and keeps the rest: from "a\nbc" it returns "a\n" and leaves
// "bc". When no more arrives it returns the unfinished remainder, so a missing newline shows that
// the line was cut short.
std::string Client::read_line() {
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos)
        if (!fill()) return std::exchange(buffer_, {});
    std::string line = buffer_.substr(0, end + 1);
    buffer_.erase(0, end + 1);
    return line;
}

bool Client::wait_readable(std::chrono::milliseconds timeout) {
    // Buffered bytes have already left the socket, so poll would not report them.
    if (!buffer_.empty() || ended_) return true;
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

// `closed` is false when reading stopped at the time limit and not at the peer's end.
Exchange Client::read_to_end() {
    while (fill()) {}
    Exchange result;
    result.closed = ended_;
    result.reply = std::exchange(buffer_, {});
    return result;
}

std::string request_type(std::string_view line) {
    // Only the first line is parsed, with exceptions off, so malformed text gives "" like a
    // request without a type.
    const auto request = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    return request.is_object() ? request.value("type", "") : "";
}

// ---- StandInServer ----

StandInServer::StandInServer(fs::path path, std::optional<std::string> reply)
    : path_(std::move(path)), reply_(std::move(reply)) {
    const auto address = unix_address(path_);
    if (!address) throw std::runtime_error("stand-in socket path too long: " + path_.string());
    // Non-blocking so that take can find the queue empty and return; serve's final drain depends
    // on it.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener_, 64) != 0)
        throw std::runtime_error("stand-in server at " + path_.string() + ": " + errno_text(errno));
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe2: " + errno_text(errno));
    stop_read_ = stop[0];
    stop_write_ = stop[1];
    // Started last, when the listener and the stop pipe exist. Clients can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
}

StandInServer::~StandInServer() {
    // The thread still uses the descriptors, so it has to be joined before they are closed.
    finish();
    for (int fd : {listener_, stop_read_, stop_write_})
        if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// Wakes the thread through the pipe, waits until it has served the queued clients, and returns
// what was received. A second call finds no thread to join and just returns the list.
std::vector<std::string> StandInServer::finish() {
    if (thread_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(stop_write_, &byte, 1);
        thread_.join();
    }
    std::lock_guard hold(mutex_);
    return received_;
}

std::vector<std::string> StandInServer::received() {
    std::lock_guard hold(mutex_);
    return received_;
}

// Waits without a timeout; a byte in the stop pipe is what ends it. Clients are served one after
// another, so a slow one delays those behind it.
void StandInServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) take();
        if (fds[1].revents & POLLIN) {
            // A client may have connected just before it ended: serve what is queued.
            while (take()) {}
            return;
        }
    }
}

// Serves one waiting client and returns false only when none could be accepted. A client that
// connects and leaves without sending is recorded too, as an empty line.
bool StandInServer::take() {
    Fd fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) return false;
    std::string line;
    const auto deadline = Clock::now() + exchange_deadline;
    while (line.find('\n') == std::string::npos) {
        pollfd pfd{fd.get(), POLLIN, 0};
        if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
    {
        std::lock_guard hold(mutex_);
        // Recorded before the reply goes out, so a client that has its answer can count on its
        // request being in received().
        received_.push_back(line);
    }
    // A watch request gets no reply: returning closes its connection at once.
    if (request_type(line) == "watch") return true;
    if (const auto delay = delay_ms_.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (reply_) {
        std::size_t sent = 0;
        while (sent < reply_->size()) {
            const ssize_t n = ::send(fd.get(), reply_->data() + sent, reply_->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    return true;
}

// ---- replies ----

std::uint64_t unix_seconds() {
    // Wall-clock time, because it is compared with the daemon's own stamps; the deadlines use the
    // steady clock instead.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The compact reply byte for byte, with its newline. Only the time varies, so an added, renamed or
// reordered field fails the comparison; indented_status has to change along with it.
std::string status_line(std::uint64_t updated_at) {
    return R"({"type":"status","state":"disconnected","active_server":null,"mode":null,"trusted":false,)"
           R"("protection_score":0,"message":"Protection stopped","updated_at":)" +
           std::to_string(updated_at) + R"(,"kill_switch":"off","traffic":"unknown","dns":"unknown"})" + "\n";
}

std::optional<std::uint64_t> updated_at_of(std::string_view reply) {
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto found = parsed.find("updated_at");
    // Accepts only a non-negative integer: 5 passes, while -5, 5.0 and "5" give nothing.
    if (found == parsed.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

namespace {

// The `updated_at` of a status reply, checked to lie between spawning the daemon and
// its socket coming up: the daemon stamps its initial status when it starts.
std::optional<std::uint64_t> start_time_in(std::string_view reply, const Daemon& daemon) {
    const auto updated_at = updated_at_of(reply);
    EXPECT_TRUE(updated_at.has_value()) << "not a status reply: " << reply;
    if (updated_at) {
        // Both bounds are inclusive because whole seconds are compared: a spawn at 100.9 counts as
        // 100, and a stamp of 101 with the socket up at 101.2 lies within 100 to 101.
        EXPECT_GE(*updated_at, daemon.spawned_at());
        EXPECT_LE(*updated_at, daemon.ready_at());
    }
    return updated_at;
}

}  // namespace

// The time is taken from the reply itself and put into the expected text, so all the other bytes
// are compared exactly.
void expect_status_reply(const std::string& reply, const Daemon& daemon) {
    if (const auto updated_at = start_time_in(reply, daemon)) {
        EXPECT_EQ(reply, status_line(*updated_at));
    }
}

void expect_answers_status(Daemon& daemon) {
    const Exchange fresh = raw_exchange(daemon.socket(), "{\"type\":\"status\"}\n");
    EXPECT_TRUE(fresh.closed);
    expect_status_reply(fresh.reply, daemon);
}

std::string indented_status(std::uint64_t updated_at) {
    return "{\n"
           "  \"type\": \"status\",\n"
           "  \"state\": \"disconnected\",\n"
           "  \"active_server\": null,\n"
           "  \"mode\": null,\n"
           "  \"trusted\": false,\n"
           "  \"protection_score\": 0,\n"
           "  \"message\": \"Protection stopped\",\n"
           "  \"updated_at\": " +
           std::to_string(updated_at) +
           ",\n"
           "  \"kill_switch\": \"off\",\n"
           "  \"traffic\": \"unknown\",\n"
           "  \"dns\": \"unknown\"\n}\n";
}

// The printed form is still JSON, so the same time check reads it before the layout is compared.
void expect_status_printed(const RunResult& result, const Daemon& daemon) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (const auto updated_at = start_time_in(result.out, daemon)) {
        EXPECT_EQ(result.out, indented_status(*updated_at));
    }
}

// Describes the first control character, or returns nothing. Newline is the only one allowed, so a
// tab counts as well: "ab" followed by an escape gives "byte 27 at offset 2".
std::optional<std::string> terminal_control_in(std::string_view output) {
    for (std::size_t i = 0; i < output.size(); ++i) {
        const auto c = static_cast<unsigned char>(output[i]);
        const auto next = i + 1 < output.size() ? static_cast<unsigned char>(output[i + 1]) : 0;
        // U+0080 to U+009F are control characters too, and UTF-8 writes them as 0xc2 and a second
        // byte from 0x80 to 0x9f. Looking at both bytes keeps ordinary characters such as 0xc2
        // 0xa9 from being reported.
        const bool c1 = c == 0xc2 && next >= 0x80 && next <= 0x9f;
        if ((c < 0x20 && c != '\n') || c == 0x7f || c1)
            return "byte " + std::to_string(c) + " at offset " + std::to_string(i);
    }
    return std::nullopt;
}

}  // namespace zarn::e2e
