#pragma once
// What the end-to-end tests share: temporary directories, running the real programs,
// a started daemon, raw socket exchanges and a stand-in server that records what a
// client sends. Nothing here talks to anything but Unix sockets inside a temp dir
// (or, for the one root test, the system socket).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/un.h>

#include "support/temp_dir.hpp"

namespace zarn::e2e {

namespace fs = std::filesystem;

// Upper bounds that only keep a broken program from hanging the suite; never a speed check.
inline constexpr auto startup_deadline = std::chrono::seconds(20);
inline constexpr auto exchange_deadline = std::chrono::seconds(20);
inline constexpr auto run_deadline = std::chrono::seconds(30);

inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;

fs::path zarnd_path();
fs::path zarnctl_path();
// zarnctl's command line with `args`.
std::vector<std::string> zarnctl(std::vector<std::string> args);

// Every end-to-end test keeps a Unix socket in its directory, so it is made under /tmp itself.
class TempDir : public testing::TempDir {
public:
    TempDir() : testing::TempDir(Place::short_path) {}
};

using Env = std::vector<std::string>;  // "NAME=value" entries

// Polls `done` every 50 ms until it holds or `deadline` passes (an upper bound against a
// hang, never a speed check).
template <typename Done>
bool eventually(Done done, std::chrono::seconds deadline = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// PATH, a loopback catalog address, and any sanitizer settings of this test process.
Env clean_env();
Env clean_env(std::initializer_list<std::string> extra);

// `env` with `settings` added; one whose name is there already replaces it (a program
// reads only the first of a name).
Env with_settings(Env env, const Env& settings);

bool running_as_root();

// `argv` run as the ordinary user "nobody" when we are root; unchanged otherwise
// (then we are already an ordinary user).
std::vector<std::string> as_ordinary_user(std::vector<std::string> argv);

// Makes `path` usable by the user that as_ordinary_user() runs as: owned by it when we
// are root, with `mode`.
void give_to_ordinary_user(const fs::path& path, fs::perms mode);

enum class Stdin { null, closed };

struct RunResult {
    int status = -1;  // exit status, or -1 when ended by a signal (or still running at the deadline)
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program to its end, capturing its output.
RunResult run(const std::vector<std::string>& argv, const Env& env, Stdin input = Stdin::null);

// Starts a program in the background, its input /dev/null and its output in the two
// files; -1 (and a test failure) when it cannot be started.
pid_t spawn_logged(const std::vector<std::string>& argv, const Env& env, const fs::path& out_path,
                   const fs::path& err_path);

// A started zarnd, stopped (SIGTERM, then SIGKILL if it hangs) and reaped at the end.
class Daemon {
public:
    Daemon() = default;
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts `argv` (zarnd, possibly behind setpriv) and waits until `socket` accepts a
    // connection. Output goes to files in `log_dir`. Reports a test failure and returns
    // false if the daemon exits or the socket does not come up in time.
    bool start(const std::vector<std::string>& argv, const Env& env, const fs::path& socket, const fs::path& log_dir);

    // The usual test daemon: every path explicit inside `dir`.
    bool start_in(const TempDir& dir);

    pid_t pid() const { return pid_; }
    const fs::path& socket() const { return socket_; }
    // Whole Unix seconds just before spawning and just after the socket answered:
    // the daemon's start time lies between them.
    std::uint64_t spawned_at() const { return spawned_at_; }
    std::uint64_t ready_at() const { return ready_at_; }

    bool alive();
    std::string stderr_text() const;
    // Resident memory in KiB, from /proc.
    std::optional<std::uint64_t> rss_kib() const;
    // Private (anonymous) resident memory in KiB, from /proc: the daemon's own allocations,
    // without the shared libraries and files it maps.
    std::optional<std::uint64_t> rss_anon_kib() const;
    // Whether the daemon has `signal` set to be ignored, from /proc.
    std::optional<bool> ignores(int signal) const;
    void kill();
    // Sends `signal` and waits for the end: the exit status, or 128 + the signal that
    // ended it; nothing when it did not end in time (then it is killed).
    std::optional<int> stop(int signal);

private:
    pid_t pid_ = -1;
    fs::path socket_;
    fs::path stderr_path_;
    std::uint64_t spawned_at_ = 0;
    std::uint64_t ready_at_ = 0;
};

// The address of a Unix socket at `path`; none when the path does not fit in one.
std::optional<sockaddr_un> unix_address(const fs::path& path);

struct Exchange {
    std::string reply;          // every byte that came back
    bool closed = false;        // the peer ended the stream before the deadline
    bool write_failed = false;  // the peer stopped taking our bytes
    std::size_t written = 0;
};

// One connection: writes `request` (reading meanwhile, so a peer that hangs up early
// cannot block us), optionally half-closes, then reads until the peer closes.
Exchange raw_exchange(const fs::path& socket, std::string_view request, bool half_close = false);

// As raw_exchange(), but nobody listening (a connection refused, no socket file: a daemon
// that was killed) is no failure: nothing comes back then.
std::optional<Exchange> exchange_if_listening(const fs::path& socket, std::string_view request);

bool connects(const fs::path& socket);

// A client connection driven step by step, for exchanges that raw_exchange() cannot express.
class Client {
public:
    explicit Client(const fs::path& socket);  // connects; check connected()
    // Connects as the user `uid` (keeping our group, which must be allowed in): the
    // daemon sees that user at the other end. Root only.
    Client(const fs::path& socket, uid_t uid);
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Closes the connection now.
    void hang_up();
    // Writes all of `bytes`; false when the peer stopped taking them.
    bool send(std::string_view bytes);
    // Bytes up to and including the first line feed; what came before the end of the
    // stream (or the deadline) when none comes.
    std::string read_line();
    // Everything until the peer closes; `closed` says whether it did before the deadline.
    Exchange read_to_end();
    // Whether bytes, or the end of the stream, wait to be read within `timeout`; reads nothing.
    bool wait_readable(std::chrono::milliseconds timeout);

private:
    bool fill();  // one read into buffer_; false at the end of the stream or the deadline

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// The "type" of a request line ("" when it is no JSON object or has none).
std::string request_type(std::string_view line);

// A listening Unix socket served by a thread of this test: each connection's request
// line (up to and including the first line feed, or to the end of the stream) is
// recorded, then `reply` is written (nothing when empty) and the connection is closed.
// A "watch" is closed without a reply: the stand-in is a daemon from before the watch
// stream, whose status is asked for again and again.
class StandInServer {
public:
    StandInServer(fs::path path, std::optional<std::string> reply);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    const fs::path& path() const { return path_; }
    // Stops serving (taking any connection still queued) and returns what was received,
    // one entry per connection.
    std::vector<std::string> finish();
    // What was received so far, while serving goes on.
    std::vector<std::string> received();
    // From now on each reply waits this long after its request arrived: a slow daemon.
    void delay_replies(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

private:
    void serve();
    bool take();  // false when no connection was waiting

    fs::path path_;
    std::optional<std::string> reply_;
    std::atomic<std::int64_t> delay_ms_{0};
    int listener_ = -1;
    int stop_read_ = -1;
    int stop_write_ = -1;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

std::uint64_t unix_seconds();

// The daemon's compact status reply line for a start time of `updated_at`.
std::string status_line(std::uint64_t updated_at);

// Reads `updated_at` out of a status reply (JSON object text); nullopt when absent.
std::optional<std::uint64_t> updated_at_of(std::string_view reply);

// Expects `reply` to be exactly the status line of `daemon`: its start time lies between
// spawning and the socket coming up.
void expect_status_reply(const std::string& reply, const Daemon& daemon);

// The status reply as zarnctl prints it: indented JSON and a line feed.
std::string indented_status(std::uint64_t updated_at);

// Expects a zarnctl run to have printed `daemon`'s status and nothing else, with status 0.
void expect_status_printed(const RunResult& result, const Daemon& daemon);

// Expects a fresh connection to `daemon` to get its complete status reply.
void expect_answers_status(Daemon& daemon);

// The first byte in `output` that a terminal acts on rather than shows (a C0 control
// other than the line feed, DEL, or the first byte of a C1 control in UTF-8), described
// with its offset; nothing when there is none.
std::optional<std::string> terminal_control_in(std::string_view output);

}  // namespace zarn::e2e
