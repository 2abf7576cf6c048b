// What a connect and a disconnect cost through a real zarnd, and how much of that is the
// daemon's own work. The server is a TCP listener on 127.0.0.1 and the tunnel client is
// zarn_bench_idle_client, which waits until it is killed. Baselines in the same run, done
// by this process with the same listener and client: a "status" exchange (the socket),
// a TCP connect plus a spawn (what a connect cannot avoid) and a kill plus a reap (what a
// disconnect cannot avoid). After the benchmarks a summary subtracts them from the medians.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_daemon.hpp"
#include "core/protocol.hpp"
#include "core/runtime_options.hpp"
#include "core/server.hpp"
#include "support/loopback_sockets.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view idle_client = ZARN_BENCH_IDLE_CLIENT;
constexpr std::string_view pid_log_variable = "ZARN_BENCH_IDLE_PID_LOG";
constexpr std::string_view connect_request =
    "{\"type\":\"connect\",\"mode\":\"fastest\",\"options\":{\"anti_dpi\":false,\"smart_routing\":true,\"protocol\":"
    "null}}\n";
constexpr std::string_view disconnect_request = "{\"type\":\"disconnect\"}\n";
constexpr std::string_view status_request = "{\"type\":\"status\"}\n";
// How long an idle client may take to show up in the PID log before the run is abandoned.
constexpr auto client_start_limit = std::chrono::seconds(5);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A TCP listener on 127.0.0.1 (ephemeral port) whose thread accepts and closes every
// connection, so probes never fill its queue.
class LoopbackListener {
public:
    LoopbackListener() : listener_(testing::listen_on_loopback(128)) {
        acceptor_ = std::thread([fd = listener_.fd.get()] {
            for (;;) {
                const int connection = ::accept(fd, nullptr, nullptr);
                if (connection >= 0) {
                    ::close(connection);
                } else if (errno != EINTR && errno != ECONNABORTED) {
                    return;  // shut down by the destructor
                }
            }
        });
    }
    ~LoopbackListener() {
        // Wakes the blocked accept() with an error.
        ::shutdown(listener_.fd.get(), SHUT_RDWR);
        acceptor_.join();
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::string address() const { return listener_.target(); }

    // What zarnd's probe does, blocking: connect, then close without sending anything.
    bool probe() const { return testing::connect_to_loopback(listener_.port).has_value(); }

private:
    testing::LoopbackListener listener_;
    std::thread acceptor_;
};

// The PIDs idle clients append at start; read incrementally.
class PidLog {
public:
    explicit PidLog(fs::path path) : path_(std::move(path)) {}
    const fs::path& path() const { return path_; }

    // The next client's PID once it has started, or nothing after `client_start_limit`.
    std::optional<pid_t> next() {
        const auto deadline = Clock::now() + client_start_limit;
        while (pending_.empty()) {
            read_new_lines();
            if (!pending_.empty()) break;
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const pid_t pid = pending_.front();
        pending_.erase(pending_.begin());
        return pid;
    }

    // Every PID ever logged, including ones not yet taken by next().
    const std::vector<pid_t>& all() {
        read_new_lines();
        return all_;
    }

private:
    void read_new_lines() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        // Only whole lines: a client may be between its open() and its write().
        while (std::getline(in, line) && !in.eof()) {
            offset_ += line.size() + 1;
            const pid_t pid = static_cast<pid_t>(std::stol(line));
            pending_.push_back(pid);
            all_.push_back(pid);
        }
    }

    fs::path path_;
    std::size_t offset_ = 0;
    std::vector<pid_t> pending_;
    std::vector<pid_t> all_;
};

// Whether `pid` still names an idle client (and not a PID the kernel has reused).
bool idle_client_running(pid_t pid) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
    return !error && fs::equivalent(exe, fs::path(idle_client), error);
}

// Our environment, plus the PID log for the idle clients (zarnd passes it on to them).
class ClientEnvironment {
public:
    explicit ClientEnvironment(const fs::path& pid_log) {
        for (char** entry = environ; *entry; ++entry) {
            if (!std::string_view(*entry).starts_with(fmt::format("{}=", pid_log_variable)))
                strings_.emplace_back(*entry);
        }
        strings_.push_back(fmt::format("{}={}", pid_log_variable, pid_log.string()));
        for (std::string& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// A temporary directory with a state directory holding one server, the listener's
// address; removed at the end.
class Scratch {
public:
    explicit Scratch(const LoopbackListener& listener) {
        fs::create_directories(state());
        ServersFile file;
        file.active = 0;
        Server server;
        server.name = "Loopback";
        server.host = "loopback.test";
        server.address = listener.address();
        server.username = "user";
        server.password = "secret";
        file.servers.push_back(std::move(server));
        std::ofstream(servers_path(state()), std::ios::binary) << encode_servers_file(file);
    }
    fs::path state() const { return root_ / "state"; }
    fs::path socket() const { return root_ / "zarnd.sock"; }
    fs::path pid_log() const { return root_ / "idle-clients.pids"; }

private:
    zarn::testing::TempDir root_{zarn::testing::TempDir::Place::short_path};  // holds the socket
};

// The exchange, with the time from writing the request to the end of the reply.
std::string timed_exchange(const fs::path& socket_path, std::string_view request, Clock::duration& took) {
    const auto start = Clock::now();
    std::string reply = bench::socket_exchange(socket_path, request);
    took = Clock::now() - start;
    return reply;
}

// Whether `reply` is a status reply in `expected_state`; if not, the benchmark is stopped.
bool expect_state(benchmark::State& state, const std::string& reply, std::string_view expected_state) {
    std::string_view line = reply;
    if (line.ends_with('\n')) line.remove_suffix(1);
    const Result<IpcResponse> parsed = parse_response(line);
    const auto* status = parsed ? std::get_if<response::Status>(&*parsed) : nullptr;
    if (status && status->status.state == expected_state) return true;
    state.SkipWithError(fmt::format("expected state \"{}\", got: {}", expected_state, line.substr(0, 160)).c_str());
    return false;
}

// zarnd in the scratch directory with the idle client as its tunnel client.
class RunningDaemon : public bench::RunningDaemon {
public:
    explicit RunningDaemon(const Scratch& scratch) : RunningDaemon(scratch, ClientEnvironment(scratch.pid_log())) {}

private:
    RunningDaemon(const Scratch& scratch, ClientEnvironment env)
        : bench::RunningDaemon(scratch.state(), scratch.socket(), std::string(idle_client), env.get()) {}
};

// One daemon with its listener, scratch directory and PID log, for one benchmark.
struct DaemonRig {
    LoopbackListener listener;
    Scratch scratch{listener};
    PidLog log{scratch.pid_log()};
    RunningDaemon daemon{scratch};

    // The client the last connect started, once it runs, or nothing (and the run stopped).
    std::optional<pid_t> started_client(benchmark::State& state) {
        std::optional<pid_t> pid = log.next();
        if (!pid) state.SkipWithError("the idle client did not start after a connect");
        return pid;
    }

    // After a disconnect: the client is gone (zarnd has reaped it) and so is config.toml.
    bool expect_stopped(benchmark::State& state, pid_t client) {
        if (::kill(client, 0) == 0 || errno != ESRCH) {
            state.SkipWithError(fmt::format("idle client {} still exists after a disconnect", client).c_str());
            return false;
        }
        if (fs::exists(config_path(scratch.state()))) {
            state.SkipWithError("config.toml is left after a disconnect");
            return false;
        }
        return true;
    }

    // At the end: stop zarnd, then no idle client it ever started may still run.
    void finish(benchmark::State& state) {
        daemon.stop();
        std::vector<pid_t> survivors;
        for (pid_t pid : log.all()) {
            if (idle_client_running(pid)) survivors.push_back(pid);
        }
        for (pid_t pid : survivors) ::kill(pid, SIGKILL);
        if (!survivors.empty())
            state.SkipWithError(fmt::format("{} idle client(s) outlived zarnd", survivors.size()).c_str());
        if (!log.all().empty()) state.counters["clients"] = static_cast<double>(log.all().size());
    }
};

void BM_Connect(benchmark::State& state) {
    DaemonRig rig;
    for (auto _ : state) {
        Clock::duration took{};
        const std::string reply = timed_exchange(rig.daemon.socket(), connect_request, took);
        state.SetIterationTime(seconds(took));
        if (!expect_state(state, reply, "connecting")) break;

        const std::optional<pid_t> client = rig.started_client(state);
        if (!client) break;
        if (!expect_state(state, bench::socket_exchange(rig.daemon.socket(), disconnect_request), "disconnected"))
            break;
        if (!rig.expect_stopped(state, *client)) break;
    }
    rig.finish(state);
}
BENCHMARK(BM_Connect)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_Disconnect(benchmark::State& state) {
    DaemonRig rig;
    for (auto _ : state) {
        if (!expect_state(state, bench::socket_exchange(rig.daemon.socket(), connect_request), "connecting")) break;
        // Timed from a client that runs, as a real one would.
        const std::optional<pid_t> client = rig.started_client(state);
        if (!client) break;

        Clock::duration took{};
        const std::string reply = timed_exchange(rig.daemon.socket(), disconnect_request, took);
        state.SetIterationTime(seconds(took));
        if (!expect_state(state, reply, "disconnected")) break;
        if (!rig.expect_stopped(state, *client)) break;
    }
    rig.finish(state);
}
BENCHMARK(BM_Disconnect)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---- baselines ----

void BM_StatusExchangeBaseline(benchmark::State& state) {
    DaemonRig rig;
    for (auto _ : state) {
        Clock::duration took{};
        const std::string reply = timed_exchange(rig.daemon.socket(), status_request, took);
        state.SetIterationTime(seconds(took));
        if (!expect_state(state, reply, "disconnected")) break;
    }
    rig.finish(state);
}
BENCHMARK(BM_StatusExchangeBaseline)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Starts the idle client as zarnd does: standard streams on /dev/null, nothing else inherited.
class ClientSpawner {
public:
    explicit ClientSpawner(const fs::path& pid_log) : env_(pid_log) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }
    ~ClientSpawner() { ::posix_spawn_file_actions_destroy(&actions_); }
    ClientSpawner(const ClientSpawner&) = delete;
    ClientSpawner& operator=(const ClientSpawner&) = delete;

    std::optional<pid_t> spawn() {
        pid_t pid = -1;
        const char* argv[] = {client_.c_str(), "-c", "/nonexistent/config.toml", nullptr};
        if (::posix_spawn(&pid, client_.c_str(), &actions_, nullptr, const_cast<char**>(argv), env_.get()) != 0)
            return std::nullopt;
        return pid;
    }

private:
    std::string client_{idle_client};
    ClientEnvironment env_;
    posix_spawn_file_actions_t actions_;
};

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void BM_ProbeSpawnBaseline(benchmark::State& state) {
    const LoopbackListener listener;
    const Scratch scratch(listener);
    PidLog log(scratch.pid_log());
    ClientSpawner spawner(scratch.pid_log());
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool reached = listener.probe();
        const std::optional<pid_t> pid = spawner.spawn();
        state.SetIterationTime(seconds(Clock::now() - start));
        if (!reached || !pid) {
            if (pid) kill_and_reap(*pid);
            state.SkipWithError(!reached ? "the probe was not answered" : "cannot start the idle client");
            break;
        }
        // As in BM_Connect: the client is up before the next round.
        const std::optional<pid_t> logged = log.next();
        kill_and_reap(*pid);
        if (logged != pid) {
            state.SkipWithError("the idle client did not start");
            break;
        }
    }
}
BENCHMARK(BM_ProbeSpawnBaseline)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_KillReapBaseline(benchmark::State& state) {
    const LoopbackListener listener;
    const Scratch scratch(listener);
    PidLog log(scratch.pid_log());
    ClientSpawner spawner(scratch.pid_log());
    for (auto _ : state) {
        const std::optional<pid_t> pid = spawner.spawn();
        if (!pid || log.next() != pid) {
            if (pid) kill_and_reap(*pid);
            state.SkipWithError("the idle client did not start");
            break;
        }
        const auto start = Clock::now();
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        state.SetIterationTime(seconds(Clock::now() - start));
    }
}
BENCHMARK(BM_KillReapBaseline)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The console output as usual, and each benchmark's median (or its only run without
// repetitions) kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single) micros_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_summary() const {
        const auto get = [this](const char* name) -> std::optional<double> {
            const auto found = micros_.find(name);
            return found == micros_.end() ? std::nullopt : std::optional<double>(found->second);
        };
        const auto status = get("BM_StatusExchangeBaseline");
        std::printf("\nzarnd's own work (medians, us): request - (status exchange + unavoidable work)\n");
        const auto line = [&](const char* label, const char* measured, const char* floor_name) {
            const auto total = get(measured);
            const auto floor = get(floor_name);
            if (!total || !status || !floor) return;
            std::printf("  %-10s %9.1f - (%7.1f + %7.1f) = %8.1f\n", label, *total, *status, *floor,
                        *total - *status - *floor);
        };
        line("connect", "BM_Connect", "BM_ProbeSpawnBaseline");
        line("disconnect", "BM_Disconnect", "BM_KillReapBaseline");
    }

private:
    std::map<std::string, double, std::less<>> micros_;
};

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Colour only on a terminal, as the library's own console output does.
    zarn::SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                           : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
