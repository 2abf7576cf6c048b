// What apps outside the VPN cost the traffic that stays in: TCP throughput over a veth
// pair between two network namespaces of this program's own, with the kill switch's
// table loaded on the sending side, with and without the exclusion table (and its
// policy rule and src_valid_mark, as zarnd sets them) in the same run. Root only.
//
// The sender is root and sends to the endpoint's address and port, which the kill
// switch lets out; it is not in the excluded group, so every packet of it is looked at
// by the marking rules and marked by none. It runs in a group of its own four levels
// deep (as a desktop app's scope is), so the rules compare real ancestors rather than
// stopping at a group too shallow to have one. The same transfer is timed with the
// table loaded and without, alternated (the order swapped every round, so a drift in the
// machine's load falls on both), and the medians are compared. Goal: with the table at
// least 0.95 times the throughput without it.
// Exit status 0 when the goal is met, 1 when it is missed, 2 when the rig fails.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "daemon/exclusion/exclusion_group.hpp"
#include "daemon/firewall/exclusion_rules.hpp"
#include "daemon/firewall/firewall_rules.hpp"
#include "support/command.hpp"
#include "support/network_namespace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zarn::testing;

constexpr std::uint16_t endpoint_port = 443;
constexpr std::size_t chunk = 256 * 1024;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string errno_text() { return std::strerror(errno); }

// `argv` inside `ns` through nsenter, which leaves the cgroup mounts in view: nft looks
// the group's path up under /sys/fs/cgroup.
void run_inside(const NetNamespace& ns, std::vector<std::string> argv, std::string_view input = {}) {
    std::vector<std::string> full = ns.enter_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    const CommandResult result = run_command(full, input);
    if (result.status != 0) throw std::runtime_error(fmt::format("{} failed: {}", argv.front(), result.err));
}

// A cgroup of ours, `depth` levels below the top of the cgroup2 mount, removed with
// everything below it at the end (after this process has left it).
class BenchGroups {
public:
    explicit BenchGroups(fs::path mount) : mount_(std::move(mount)) {}
    ~BenchGroups() {
        // Back where it was: a group with a process in it cannot be removed.
        if (!home_.empty()) std::ofstream(mount_ / home_.relative_path() / "cgroup.procs") << ::getpid();
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    }
    BenchGroups(const BenchGroups&) = delete;
    BenchGroups& operator=(const BenchGroups&) = delete;

    fs::path make(const fs::path& relative) {
        fs::path at = mount_;
        for (const fs::path& part : relative) {
            at /= part;
            if (::mkdir(at.c_str(), 0755) == 0) made_.push_back(at);
            else if (errno != EEXIST) throw std::runtime_error(fmt::format("mkdir {}: {}", at.string(), errno_text()));
        }
        return at;
    }

    // Moves this process into `group`: its sockets made from now on belong there.
    void enter(const fs::path& group) {
        if (home_.empty()) {
            std::ifstream in("/proc/self/cgroup");
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("0::")) home_ = line.substr(3);
        }
        std::ofstream out(group / "cgroup.procs");
        out << ::getpid();
        out.flush();
        if (!out) throw std::runtime_error(fmt::format("cannot move this process into {}", group.string()));
    }

private:
    fs::path mount_;
    fs::path home_;
    std::vector<fs::path> made_;
};

sockaddr_in endpoint() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint_port);
    ::inet_pton(AF_INET, std::string(TwoHosts::endpoint_address).c_str(), &address.sin_addr);
    return address;
}

// The far end: takes one connection at a time and reads it to its end.
class Sink {
public:
    explicit Sink(const NetNamespace& far) {
        fd_ = far.inside([] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // Bounds the accept and every read (an accepted socket inherits it).
            const timeval bound{.tv_sec = 75, .tv_usec = 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            const sockaddr_in address = endpoint();
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 4) != 0)
                throw std::runtime_error("the far end cannot listen: " + errno_text());
            return fd;
        });
    }
    ~Sink() { ::close(fd_); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Accepts one connection and reads it until the sender closes; the bytes read.
    std::uint64_t drain_one() const {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return 0;
        std::vector<char> buffer(chunk);
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t got = ::read(conn, buffer.data(), buffer.size());
            if (got <= 0) break;
            total += static_cast<std::uint64_t>(got);
        }
        ::close(conn);
        return total;
    }

private:
    int fd_ = -1;
};

// Keeps the calling thread on one core (where there is more than one): the sender and
// the reader each on its own, the same in every transfer, so that where the scheduler
// puts them does not decide the figures.
void pin_to(int core) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<unsigned>(core) % cores, &set);
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// One transfer of `bytes` from `home` to the far end, cut short at `limit`; its
// throughput in Gbit/s, from the connect to the far end's last read.
double transfer(const NetNamespace& home, const Sink& sink, std::uint64_t bytes, std::chrono::seconds limit) {
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        pin_to(1);
        received = sink.drain_one();
    });
    pin_to(0);
    const int fd = home.inside([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const timeval bound{.tv_sec = limit.count() + 10, .tv_usec = 0};  // a write the far end never takes
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const sockaddr_in address = endpoint();
    const auto start = Clock::now();
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::string why = ok ? std::string() : errno_text();
    const std::vector<char> data(chunk, 'z');
    const auto end = start + limit;
    for (std::uint64_t sent = 0; ok && sent < bytes && Clock::now() < end;) {
        const ssize_t put = ::write(fd, data.data(), std::min<std::uint64_t>(chunk, bytes - sent));
        if (put <= 0) ok = false;
        else sent += static_cast<std::uint64_t>(put);
    }
    // Closed only once the far end has read everything: the rest of a closed socket's
    // data leaves after it has no owner, which the kill switch's `meta skuid 0` refuses.
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
    reader.join();
    if (fd >= 0) ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) throw std::runtime_error("a transfer failed: " + (why.empty() ? errno_text() : why));
    return static_cast<double>(received.load()) * 8 / seconds / 1e9;
}

// The exclusion as zarnd puts it in place, and takes it away.
void load_exclusion(const NetNamespace& home, const zarn::ExclusionGroup& group) {
    const std::string nft = system_tool("nft").value_or("/usr/sbin/nft");
    const std::string ip = system_tool("ip").value_or("/usr/sbin/ip");
    run_inside(home, {nft, "-f", "-"}, zarn::render_exclusion_ruleset(group, "exclusion_bench"));
    run_inside(home, {"/usr/bin/sh", "-c", "echo 1 >/proc/sys/net/ipv4/conf/all/src_valid_mark"});
    run_inside(home, {ip, "-4", "rule", "add", "priority", std::to_string(zarn::outside_rule_priority), "fwmark",
                      fmt::format("{:#x}", zarn::outside_mark), "lookup", "main"});
}

void unload_exclusion(const NetNamespace& home) {
    const std::string nft = system_tool("nft").value_or("/usr/sbin/nft");
    const std::string ip = system_tool("ip").value_or("/usr/sbin/ip");
    run_inside(home, {nft, "-f", "-"}, zarn::exclusion_removal_ruleset());
    run_inside(home, {"/usr/bin/sh", "-c", "echo 0 >/proc/sys/net/ipv4/conf/all/src_valid_mark"});
    run_inside(home, {ip, "-4", "rule", "del", "priority", std::to_string(zarn::outside_rule_priority)});
}

// Counts the marked packets that leave `home` while it lives, in a table of its own.
class MarkCounter {
public:
    explicit MarkCounter(const NetNamespace& home) : home_(home), nft_(system_tool("nft").value_or("/usr/sbin/nft")) {
        run_inside(home_, {nft_, "-f", "-"},
                   fmt::format("table inet {} {{\n  counter marked {{}}\n  chain out {{\n"
                               "    type filter hook output priority 10; policy accept;\n"
                               "    meta mark {:#x} counter name \"marked\"\n  }}\n}}\n",
                               table, zarn::outside_mark));
    }
    ~MarkCounter() {
        std::vector<std::string> argv = home_.enter_prefix();
        argv.insert(argv.end(), {nft_, "delete", "table", "inet", table});
        (void)run_command(argv);
    }
    MarkCounter(const MarkCounter&) = delete;
    MarkCounter& operator=(const MarkCounter&) = delete;

    std::uint64_t packets() const {
        std::vector<std::string> argv = home_.enter_prefix();
        argv.insert(argv.end(), {nft_, "list", "counter", "inet", table, "marked"});
        const std::string out = run_command(argv).out;
        const std::size_t at = out.find("packets ");
        if (at == std::string::npos) throw std::runtime_error("nft listed no counter: " + out);
        return std::stoull(out.substr(at + 8));
    }

private:
    static constexpr const char* table = "zarn_bench_marks";
    const NetNamespace& home_;
    std::string nft_;
};

int run(int rounds, std::uint64_t megabytes, int seconds) {
    if (auto why = network_namespaces_unavailable()) {
        std::fprintf(stderr, "exclusion_bench: %s\n", why->c_str());
        return 2;
    }
    zarn::Result<fs::path> mount = zarn::cgroup2_mount();
    if (!mount) {
        std::fprintf(stderr, "exclusion_bench: %s\n", mount.error().message.c_str());
        return 2;
    }
    const std::string tag = fmt::format("zarn-bench-{}", ::getpid());
    BenchGroups groups(*mount);
    // The excluded group, empty, and the sender's own group, beside it.
    const fs::path excluded = groups.make(tag + "-outside");
    const fs::path app = groups.make(fs::path(tag + "-app") / "user" / "session" / "app");
    zarn::Result<zarn::ExclusionGroup> group = zarn::nft_group(excluded, *mount);
    if (!group) {
        std::fprintf(stderr, "exclusion_bench: %s\n", group.error().message.c_str());
        return 2;
    }
    groups.enter(app);

    TwoHosts hosts = TwoHosts::create();
    const std::string nft = system_tool("nft").value_or("/usr/sbin/nft");
    const zarn::FirewallPlan plan{.endpoints = {{.address = std::string(TwoHosts::endpoint_address),
                                                 .port = endpoint_port,
                                                 .name = "vpn.example"}},
                                  .lan_bypass = true};
    run_inside(hosts.home, {nft, "-f", "-"}, zarn::render_ruleset(plan, "exclusion_bench"));
    Sink sink(hosts.far);

    const std::uint64_t bytes = megabytes << 20;
    const std::chrono::seconds limit(seconds);
    (void)transfer(hosts.home, sink, bytes, limit);  // warm-up: the first connection's costs
    std::vector<double> without;
    std::vector<double> with;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double off = 0;
        double on = 0;
        for (const bool loaded : {round % 2 == 1, round % 2 == 0}) {
            if (loaded) load_exclusion(hosts.home, *group);
            const double gbits = transfer(hosts.home, sink, bytes, limit);
            if (loaded) unload_exclusion(hosts.home);
            (loaded ? on : off) = gbits;
        }
        without.push_back(off);
        with.push_back(on);
        ratios.push_back(on / off);
        fmt::print("round {:2}: without {:6.2f} Gbit/s, with {:6.2f} Gbit/s ({:.3f})\n", round + 1, off, on, on / off);
    }
    // The rules tell the groups apart: none of the sender's packets is marked, and a
    // connection made from inside the excluded group is.
    const std::uint64_t small = 1 << 20;
    load_exclusion(hosts.home, *group);
    MarkCounter marked(hosts.home);
    (void)transfer(hosts.home, sink, small, limit);
    const std::uint64_t marked_from_app = marked.packets();
    groups.enter(excluded);
    (void)transfer(hosts.home, sink, small, limit);
    groups.enter(app);
    const std::uint64_t marked_from_group = marked.packets() - marked_from_app;
    unload_exclusion(hosts.home);
    fmt::print("marked packets: {} of the sender's 1 MiB, {} of the same from inside the excluded group\n",
               marked_from_app, marked_from_group);
    if (marked_from_app != 0 || marked_from_group == 0) {
        std::fprintf(stderr, "exclusion_bench: the rules did not tell the groups apart\n");
        return 2;
    }

    const double ratio = median(with) / median(without);
    fmt::print(
        "TCP over a veth with the kill switch on, {} MiB a transfer, {} rounds: median without the exclusion "
        "table {:.2f} Gbit/s, with it {:.2f} Gbit/s: {:.3f}x (median of the rounds' ratios {:.3f}x; goal >= 0.95x)\n",
        megabytes, rounds, median(without), median(with), ratio, median(ratios));
    const bool met = ratio >= 0.95;
    fmt::print("{}\n", met ? "goal met" : "goal missed");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"What the marking of apps outside the VPN costs the traffic that stays in"};
    int rounds = 9;
    std::uint64_t megabytes = 4096;
    int seconds = 10;
    app.add_option("--rounds", rounds, "Transfers of each kind")->check(CLI::Range(1, 100));
    app.add_option("--megabytes", megabytes, "MiB a transfer")->check(CLI::Range(1, 16384));
    app.add_option("--seconds", seconds, "Longest a transfer may take")->check(CLI::Range(1, 60));
    CLI11_PARSE(app, argc, argv);
    try {
        return run(rounds, megabytes, seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "exclusion_bench: %s\n", error.what());
        return 2;
    }
}
