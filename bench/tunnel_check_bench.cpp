// What the tunnel checks cost and how fast they see a stall. Root only: zarnd runs in a
// network namespace of this program's own, joined by a veth pair to a second one that
// holds the endpoint, with the stand-in tunnel client making a real TUN device and
// answering DNS at 198.19.0.53 inside it until it is told to stall.
//
// 1. Stall to "stalled": connected and "flowing", a datagram every millisecond into the
//    tunnel (198.19.0.99, routed into the device), then the stand-in told to stall
//    ("stall-answer" and "stall-read", alternated for --rounds rounds); the time from
//    writing its control file to the status's `traffic` "stalled", polled every 50 ms.
//    Baseline: the floor the design allows, 5 s of unanswered traffic before a probe
//    round and 3 tries 3 s apart. Goal: the max at most 15 s.
// 2. CPU while connected and idle: zarnd's CPU time over --seconds with the checks on,
//    against a second zarnd in the same rig and the same connect with
//    ZARN_TUNNEL_CHECK=off. Goal: the difference at most 0.1% of one core.
// Exit status 0 when every goal is met, 1 when one is missed, 2 when the rig fails.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "bench_daemon.hpp"
#include "core/protocol.hpp"
#include "core/send_request.hpp"
#include "support/namespace_traffic.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zarn::testing;

constexpr const char* stand_in = ZARN_BENCH_TUNNEL_CLIENT;
// The stand-in's resolver, reached through its device, and a host beside it in the
// device's network where the traffic goes (nobody answers on the discard port).
constexpr std::string_view resolver = "198.19.0.53";
constexpr std::string_view into_tunnel = "198.19.0.99";
constexpr std::uint16_t discard_port = 9;
constexpr double goal_seconds = 15.0;
constexpr double floor_seconds = 5.0 + 3 * 3.0;  // unanswered traffic, then 3 tries 3 s apart
constexpr double goal_core_percent = 0.1;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The rig's failure, not a missed goal.
struct RigFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// zarnd inside `home` with the stand-in serving its device, the probe aimed at the
// stand-in's resolver, and `more` in its environment.
class Zarnd {
public:
    Zarnd(const NetNamespace& home, const fs::path& dir, std::vector<std::string> more)
        : env_{make_env(dir, std::move(more))},
          envp_(pointers(env_)),
          daemon_(dir / "state", dir / "zarnd.sock", stand_in, envp_.data(), home.exec_prefix()) {}
    // The client outlives a killed zarnd: a rig that failed connected must not leave it running.
    ~Zarnd() { (void)ask(zarn::request::Disconnect{}); }
    Zarnd(const Zarnd&) = delete;
    Zarnd& operator=(const Zarnd&) = delete;

    zarn::Result<zarn::IpcResponse> ask(const zarn::IpcRequest& request) const {
        return zarn::send_request_blocking(daemon_.socket(), request);
    }
    zarn::ConnectionStatus status() const {
        auto reply = ask(zarn::request::Status{});
        if (!reply || !std::holds_alternative<zarn::response::Status>(*reply)) return {};
        return std::get<zarn::response::Status>(*reply).status;
    }
    // `ip netns exec` runs zarnd in its own place, so this is zarnd's.
    pid_t pid() const { return daemon_.pid(); }

    // Waits, bounded, until `done` holds for the status, polling every `every`.
    template <class Done>
    std::optional<Clock::time_point> wait_for(Done done, Clock::duration limit, Clock::duration every = 50ms) const {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (done(status())) return Clock::now();
            std::this_thread::sleep_for(every);
        }
        return std::nullopt;
    }

private:
    static std::vector<std::string> make_env(const fs::path& dir, std::vector<std::string> more) {
        std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     "ZARN_STAND_IN_TUN=1",
                                     "ZARN_STAND_IN_RECORD_DIR=" + (dir / "record").string(),
                                     "ZARN_STAND_IN_CONTROL=" + (dir / "control").string(),
                                     "ZARN_TUNNEL_CHECK_ADDRESS=" + std::string(resolver),
                                     "ZARN_CATALOG_URL=https://127.0.0.1:9/"};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
    static std::vector<char*> pointers(std::vector<std::string>& words) {
        std::vector<char*> out;
        for (std::string& word : words) out.push_back(word.data());
        out.push_back(nullptr);
        return out;
    }
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    zarn::bench::RunningDaemon daemon_;
};

// A directory for one zarnd: its state with the one server, the stand-in's record.
fs::path prepare(const fs::path& top, std::string_view name) {
    const fs::path dir = top / name;
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "record");
    std::ofstream(dir / "state" / "servers.json")
        << R"({"active":0,"servers":[{"name":"Far","host":"vpn.example","address":"198.18.0.2:443",)"
           R"("username":"user","password":"pass","protocol":"http2"}]})";
    return dir;
}

void tell_client(const fs::path& dir, std::string_view word) {
    std::ofstream(dir / "control", std::ios::trunc) << word << "\n";
}

// Connects without the kill switch or recovery (a stall must stay a stall) and waits
// for "connected", and for "flowing" too when the checks are on.
void connect(const Zarnd& daemon, bool checks_on) {
    zarn::request::Connect request{.mode = zarn::ConnectMode::fastest, .options = {}};
    request.options.kill_switch = false;
    request.options.reconnect = false;
    auto reply = daemon.ask(request);
    if (!reply || !std::holds_alternative<zarn::response::Status>(*reply)) throw RigFailure("the connect failed");
    const auto ready = daemon.wait_for(
        [&](const zarn::ConnectionStatus& s) {
            return s.state == "connected" && (!checks_on || s.traffic == zarn::traffic_states::flowing);
        },
        30s);
    if (!ready) throw RigFailure(checks_on ? "never connected and flowing" : "never connected");
}

void disconnect(const Zarnd& daemon) {
    (void)daemon.ask(zarn::request::Disconnect{});
    if (!daemon.wait_for([](const zarn::ConnectionStatus& s) { return s.state == "disconnected"; }, 10s))
        throw RigFailure("the disconnect did not end");
}

// zarnd's CPU time so far, two ways: clock ticks of the whole process from /proc/PID/stat
// (threads that ended included), and nanoseconds on a CPU summed over its threads'
// schedstat, finer, with the threads it was summed over.
struct CpuSample {
    double stat_seconds = 0;
    std::optional<double> sched_seconds;
    std::set<std::string> threads;
};

CpuSample cpu_of(pid_t pid) {
    CpuSample sample;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::ifstream stat_file(proc / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) throw RigFailure("cannot read " + (proc / "stat").string());
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(after_name + 2));
    std::vector<std::string> words;
    for (std::string word; words.size() < 13 && fields >> word;) words.push_back(word);
    if (words.size() < 13) throw RigFailure("short " + (proc / "stat").string());
    const double ticks = std::stod(words[11]) + std::stod(words[12]);
    sample.stat_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));

    std::error_code error;
    double on_cpu_ns = 0;
    for (const auto& task : fs::directory_iterator(proc / "task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (!(schedstat >> ns)) return sample;  // no schedstat here: the ticks only
        on_cpu_ns += ns;
        sample.threads.insert(task.path().filename().string());
    }
    if (!error && !sample.threads.empty()) sample.sched_seconds = on_cpu_ns / 1e9;
    return sample;
}

// The CPU zarnd spent over `window`, as a percentage of one core: from schedstat when it
// could be read over the same threads at both ends, else from the ticks.
struct CpuFigure {
    double percent = 0;
    double stat_percent = 0;
    bool from_schedstat = false;
};

CpuFigure cpu_over(const Zarnd& daemon, std::chrono::seconds window) {
    const CpuSample before = cpu_of(daemon.pid());
    const auto started = Clock::now();
    std::this_thread::sleep_for(window);
    const CpuSample after = cpu_of(daemon.pid());
    const double elapsed = seconds(Clock::now() - started);
    CpuFigure figure;
    figure.stat_percent = 100.0 * (after.stat_seconds - before.stat_seconds) / elapsed;
    figure.from_schedstat = before.sched_seconds && after.sched_seconds && before.threads == after.threads;
    figure.percent =
        figure.from_schedstat ? 100.0 * (*after.sched_seconds - *before.sched_seconds) / elapsed : figure.stat_percent;
    return figure;
}

std::string device_of(const fs::path& dir) {
    std::ifstream in(dir / "record" / "tun_device");
    std::string device;
    std::getline(in, device);
    if (device.empty()) throw RigFailure("the stand-in named no device");
    return device;
}

// Connected with the checks on: the stall rounds first, each from a fresh "flowing" (so
// that none meets the probe that a minute of silence brings), then the idle CPU. The
// rounds' times go into `stalls`; a round that never reached "stalled" within 28 s
// counts as 28 s.
CpuFigure checks_on(const TwoHosts& hosts, const fs::path& dir, int rounds, std::chrono::seconds window,
                    std::vector<double>& stalls) {
    Zarnd daemon(hosts.home, dir, {});
    connect(daemon, true);
    const std::string device = device_of(dir);
    // What goes to the resolver's network now goes into the tunnel, where only the stand-in reads it.
    const auto routed = hosts.home.run({"ip", "route", "replace", "198.19.0.0/24", "dev", device});
    if (routed.status != 0) throw RigFailure("cannot route into " + device + ": " + routed.err);
    const auto is = [](std::string_view word) {
        return [word](const zarn::ConnectionStatus& s) { return s.traffic == word; };
    };
    for (int round = 0; round < rounds; ++round) {
        const std::string_view how = round % 2 == 0 ? "stall-answer" : "stall-read";
        std::optional<Clock::time_point> stalled;
        Clock::time_point told;
        {
            // Each stream lives well under its own 30 s limit.
            UdpProbeLoop traffic(hosts.home, into_tunnel, discard_port);
            told = Clock::now();
            tell_client(dir, how);
            stalled = daemon.wait_for(is(zarn::traffic_states::stalled), 28s);
        }
        const double took = seconds(stalled.value_or(told + 28s) - told);
        stalls.push_back(took);
        fmt::print("  round {} ({}): \"stalled\" after {:.2f} s{}\n", round + 1, how, took,
                   stalled ? "" : " (never: counted as 28 s)");
        std::fflush(stdout);
        // Serving again; the traffic it then answers nothing to brings a probe round,
        // which the stand-in answers.
        tell_client(dir, "flow");
        UdpProbeLoop traffic(hosts.home, into_tunnel, discard_port);
        if (!daemon.wait_for(is(zarn::traffic_states::flowing), 25s))
            throw RigFailure("not \"flowing\" again after \"flow\"");
    }
    // Past the probe round that the stream's last packets may still bring.
    std::this_thread::sleep_for(7s);
    const CpuFigure cpu = cpu_over(daemon, window);
    disconnect(daemon);
    return cpu;
}

CpuFigure checks_off(const TwoHosts& hosts, const fs::path& dir, std::chrono::seconds window) {
    Zarnd daemon(hosts.home, dir, {"ZARN_TUNNEL_CHECK=off"});
    connect(daemon, false);
    std::this_thread::sleep_for(7s);
    const CpuFigure cpu = cpu_over(daemon, window);
    disconnect(daemon);
    return cpu;
}

int run(int rounds, int window_seconds) {
    if (auto why = network_namespaces_unavailable()) {
        std::fprintf(stderr, "tunnel_check_bench: %s\n", why->c_str());
        return 2;
    }
    TwoHosts hosts = TwoHosts::create();
    TcpCounter endpoint(hosts.far, TwoHosts::endpoint_address, 443);
    TempDir top(TempDir::Place::short_path);
    const std::chrono::seconds window(window_seconds);

    fmt::print("stall to \"stalled\", {} rounds, a datagram into the tunnel every millisecond:\n", rounds);
    std::fflush(stdout);
    std::vector<double> stalls;
    const CpuFigure on = checks_on(hosts, prepare(top.path(), "on"), rounds, window, stalls);
    const double worst = *std::max_element(stalls.begin(), stalls.end());
    fmt::print(
        "stall to \"stalled\": median {:.2f} s, max {:.2f} s; baseline, the floor the design allows: {:.0f} s "
        "(5 s of unanswered traffic, then 3 tries 3 s apart) (goal: max <= {:.0f} s)\n",
        median(stalls), worst, floor_seconds, goal_seconds);
    // The e2e test allows 20 s; say so when this figure comes near the goal.
    if (worst > goal_seconds - 1.0)
        fmt::print(
            "  note: the max is {:.2f} s {} the goal, {:.2f} s above the floor: the check's 1 s samples come on top "
            "of it (packets that went in are timed from the sample that saw them); the e2e test allows 20 s\n",
            std::abs(goal_seconds - worst), worst > goal_seconds ? "over" : "under", worst - floor_seconds);

    const CpuFigure off = checks_off(hosts, prepare(top.path(), "off"), window);
    const double added = on.percent - off.percent;
    const char* source = on.from_schedstat && off.from_schedstat ? "schedstat" : "clock ticks";
    fmt::print(
        "CPU while connected and idle, {} s each ({}): checks on {:.4f}% of a core, off (ZARN_TUNNEL_CHECK=off) "
        "{:.4f}%: {:+.4f}% (ticks: {:.3f}% and {:.3f}%) (goal: <= {:.1f}%)\n",
        window_seconds, source, on.percent, off.percent, added, on.stat_percent, off.stat_percent, goal_core_percent);

    const bool met = worst <= goal_seconds && added <= goal_core_percent;
    fmt::print("{}\n", met ? "all goals met" : "a goal was missed");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"How fast the tunnel checks see a stall, and what they cost while connected"};
    int rounds = 3;
    int window = 60;
    app.add_option("--rounds", rounds, "Stalls, alternating stall-answer and stall-read")->check(CLI::Range(1, 100));
    app.add_option("--seconds", window, "The CPU window, for each daemon")->check(CLI::Range(1, 3600));
    CLI11_PARSE(app, argc, argv);
    try {
        return run(rounds, window);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tunnel_check_bench: %s\n", error.what());
        return 2;
    }
}
