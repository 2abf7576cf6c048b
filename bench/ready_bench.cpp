// How soon a starting zarnd can be used: the time to its READY=1 notification, against
// the time to the first answered "status" when a client polls for it every millisecond
// (what waiting for the socket came to before readiness was announced). Both are taken
// in the same runs, from the spawn.
//
//   zarn_ready_bench [RUNS]     (20 by default); prints medians and the worst case.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_daemon.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run {
    double ready_ms = 0;
    double status_ms = 0;
};

Run one_run(const fs::path& dir) {
    const fs::path notify = dir / "notify";
    fs::remove(notify);
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    notify.native().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::exit(2);

    const std::string program = ZARN_BENCH_ZARND;
    const std::string state = (dir / "state").string();
    const std::string socket = (dir / "zarnd.sock").string();
    const std::string notify_env = "NOTIFY_SOCKET=" + notify.string();
    const char* argv[] = {program.c_str(), "--state-dir",   state.c_str(),  "--socket",
                          socket.c_str(),  "--trusttunnel", "/nonexistent", nullptr};
    const char* envp[] = {notify_env.c_str(), "PATH=/usr/bin:/bin", nullptr};

    Run run;
    pid_t pid = -1;
    const auto start = Clock::now();
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)) != 0)
        std::exit(2);
    // Both at once: the datagram is looked for between the polls.
    bool ready = false;
    bool answered = false;
    while (!(ready && answered) && ms_since(start) < 10'000) {
        char buffer[64];
        const ssize_t got = ::recv(listener, buffer, sizeof buffer, 0);
        if (!ready && got > 0 && std::string(buffer, static_cast<std::size_t>(got)) == "READY=1") {
            run.ready_ms = ms_since(start);
            ready = true;
        }
        if (!answered &&
            zarn::bench::socket_exchange(socket, "{\"type\":\"status\"}\n").starts_with("{\"type\":\"status\"")) {
            run.status_ms = ms_since(start);
            answered = true;
        }
        if (!answered) ::usleep(1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(listener);
    if (!(ready && answered)) {
        std::fputs("zarnd did not become ready\n", stderr);
        std::exit(1);
    }
    return run;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const zarn::testing::TempDir dir(zarn::testing::TempDir::Place::short_path);  // sockets inside
    std::vector<double> ready;
    std::vector<double> status;
    for (int i = 0; i < std::max(runs, 1); ++i) {
        const Run run = one_run(dir.path());
        ready.push_back(run.ready_ms);
        status.push_back(run.status_ms);
    }
    fmt::print(
        "runs={} ready_median_ms={:.2f} ready_max_ms={:.2f} first_status_median_ms={:.2f} "
        "first_status_max_ms={:.2f}\n",
        ready.size(), median(ready), *std::ranges::max_element(ready), median(status),
        *std::ranges::max_element(status));
}
