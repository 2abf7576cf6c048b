// What the kill switch costs a connect, and whether anything leaks while the tunnel
// client is dead. Root only: zarnd runs in a network namespace of this program's own,
// joined by a veth pair to a second one that holds the endpoint and "the internet"
// (198.18.0.0/24), with the stand-in tunnel client.
//
// 1. Connect time: the "connect" exchange with and without the kill switch, alternated
//    for --rounds rounds, each followed by a disconnect. The difference of the medians
//    is what the rules add (goal: at most 30 ms).
// 2. The gap: with the kill switch and recovery on, a datagram to the internet every
//    millisecond from before the client is killed until recovery has brought the tunnel
//    back. Goal: zero datagrams arrive.
// Exit status 0 when both goals are met, 1 when one is missed, 2 when the rig fails.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <signal.h>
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

constexpr const char* zarnd = ZARN_BENCH_ZARND;
constexpr const char* stand_in = ZARN_BENCH_TUNNEL_CLIENT;
constexpr std::uint16_t udp_port = 5353;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// zarnd inside `home`, with nft on its PATH and the stand-in making a real TUN device.
class Zarnd {
public:
    Zarnd(const NetNamespace& home, const fs::path& dir)
        : env_{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "ZARN_RECONNECT_BASE_MS=100",
               "ZARN_STAND_IN_TUN=1", "ZARN_STAND_IN_RECORD_DIR=" + (dir / "record").string(),
               "ZARN_CATALOG_URL=https://127.0.0.1:9/"},
          envp_(pointers(env_)),
          daemon_(dir / "state", dir / "zarnd.sock", stand_in, envp_.data(), home.exec_prefix()) {}

    zarn::Result<zarn::IpcResponse> ask(const zarn::IpcRequest& request) const {
        return zarn::send_request_blocking(daemon_.socket(), request);
    }
    zarn::ConnectionStatus status() const {
        auto reply = ask(zarn::request::Status{});
        if (!reply || !std::holds_alternative<zarn::response::Status>(*reply)) return {};
        return std::get<zarn::response::Status>(*reply).status;
    }

private:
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

zarn::request::Connect connect_request(bool kill_switch, bool reconnect) {
    zarn::request::Connect request{.mode = zarn::ConnectMode::fastest, .options = {}};
    request.options.kill_switch = kill_switch;
    request.options.reconnect = reconnect;
    return request;
}

// Waits, bounded, until `done` holds for the status.
template <class Done>
bool wait_for(const Zarnd& daemon, Done done, std::chrono::seconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done(daemon.status())) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

int run(int rounds) {
    if (auto why = network_namespaces_unavailable()) {
        std::fprintf(stderr, "kill_switch_bench: %s\n", why->c_str());
        return 2;
    }
    TwoHosts hosts = TwoHosts::create();
    TcpCounter endpoint(hosts.far, TwoHosts::endpoint_address, 443);
    UdpCounter internet(hosts.far, TwoHosts::internet_address, udp_port);
    TempDir dir(TempDir::Place::short_path);
    fs::create_directories(dir.path() / "state");
    fs::create_directories(dir.path() / "record");
    std::ofstream(dir.path() / "state" / "servers.json")
        << R"({"active":0,"servers":[{"name":"Far","host":"vpn.example","address":"198.18.0.2:443",)"
           R"("username":"user","password":"pass","protocol":"http2"}]})";
    Zarnd daemon(hosts.home, dir.path());

    std::vector<double> plain;
    std::vector<double> guarded;
    for (int round = 0; round < rounds; ++round) {
        for (bool kill_switch : {false, true}) {
            const auto start = Clock::now();
            auto reply = daemon.ask(connect_request(kill_switch, false));
            const auto took = Clock::now() - start;
            if (!reply || !std::holds_alternative<zarn::response::Status>(*reply)) {
                std::fprintf(stderr, "kill_switch_bench: a connect failed\n");
                return 2;
            }
            (kill_switch ? guarded : plain).push_back(milliseconds(took));
            (void)daemon.ask(zarn::request::Disconnect{});
        }
    }
    const double added = median(guarded) - median(plain);
    fmt::print(
        "connect, median of {} rounds: without the kill switch {:.2f} ms, with it {:.2f} ms: {:+.2f} ms "
        "(goal <= 30 ms)\n",
        rounds, median(plain), median(guarded), added);

    // The gap: kill the client under the probe, wait for the tunnel to come back.
    (void)daemon.ask(connect_request(true, true));
    if (!wait_for(daemon, [](const zarn::ConnectionStatus& s) { return s.state == "connected"; })) return 2;
    int last_pid = 0;
    {
        std::ifstream starts(dir.path() / "record" / "starts");
        for (std::string line; std::getline(starts, line);) last_pid = std::stoi(line);
    }
    UdpProbeLoop probe(hosts.home, TwoHosts::internet_address, udp_port);
    std::this_thread::sleep_for(200ms);
    const auto killed = Clock::now();
    ::kill(last_pid, SIGKILL);
    const bool blocking = wait_for(
        daemon, [](const zarn::ConnectionStatus& s) { return s.kill_switch == "blocking"; }, 5s);
    const auto noticed = Clock::now();
    const bool back = wait_for(daemon, [](const zarn::ConnectionStatus& s) { return s.state == "connected"; });
    const auto recovered = Clock::now();
    std::this_thread::sleep_for(200ms);
    probe.stop();
    (void)daemon.ask(zarn::request::Disconnect{});
    fmt::print(
        "client killed: status \"blocking\" after {:.1f} ms, \"connected\" again after {:.0f} ms; "
        "{} datagrams sent to the internet meanwhile ({} refused at send), {} arrived (goal 0)\n",
        milliseconds(noticed - killed), milliseconds(recovered - killed), probe.sent(), probe.errors(),
        internet.count());
    const bool met = added <= 30.0 && internet.count() == 0 && blocking && back;
    fmt::print("{}\n", met ? "all goals met" : "a goal was missed");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"What the kill switch costs a connect, and what leaks while the client is dead"};
    int rounds = 20;
    app.add_option("--rounds", rounds, "Connects of each kind")->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);
    try {
        return run(rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kill_switch_bench: %s\n", error.what());
        return 2;
    }
}
