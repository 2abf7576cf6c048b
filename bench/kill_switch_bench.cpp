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
// 3. A foreign flush: `nft flush ruleset` in zarnd's namespace, --flushes times, with
//    the time from the kernel's notice that our table went to its notice that it is
//    back (a netlink listener of the benchmark's own hears both). Baseline, alternated
//    with it: the same flush in a namespace without zarnd, and one `nft -f` of the same
//    table started as soon as its notice arrives. Goal: the p95 under 100 ms.
// Exit status 0 when every goal is met, 1 when one is missed, 2 when the rig fails.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_daemon.hpp"
#include "core/protocol.hpp"
#include "core/send_request.hpp"
#include "support/command.hpp"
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

double p95(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

// NFPROTO_INET: its header (linux/netfilter.h) clashes with glibc's netinet/in.h.
constexpr int inet_family = 1;

// The kernel's notices of nf_tables changes in one namespace, and when table inet zarn
// came and went among them.
class TableNotices {
public:
    explicit TableNotices(const NetNamespace& ns) : fd_(ns.inside([] { return open_socket(); })) {}
    ~TableNotices() { ::close(fd_); }
    TableNotices(const TableNotices&) = delete;
    TableNotices& operator=(const TableNotices&) = delete;

    // Drops what is queued.
    void drain() {
        std::vector<char> buffer(1 << 16);
        for (int read = 0; read < 10000; ++read)
            if (::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) < 0 && errno != ENOBUFS) return;
    }

    // When the next notice that our table was added (or deleted) arrived; nothing when
    // none came within `limit`.
    std::optional<Clock::time_point> next(bool added, Clock::duration limit) {
        const auto end = Clock::now() + limit;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            const auto at = Clock::now();
            if (got <= 0) {
                if (errno == ENOBUFS) throw std::runtime_error("the notice listener lost messages");
                continue;
            }
            if (names_our_table(buffer.data(), static_cast<std::size_t>(got), added)) return at;
        }
    }

private:
    static int open_socket() {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        const int group = NFNLGRP_NFTABLES;
        const int room = 4 << 20;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            throw std::runtime_error("cannot listen to nf_tables' notices");
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        return fd;
    }

    // Whether one of the messages in `data` says table inet zarn was added (or deleted).
    static bool names_our_table(const char* data, std::size_t size, bool added) {
        const auto wanted =
            static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | (added ? NFT_MSG_NEWTABLE : NFT_MSG_DELTABLE));
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            nlmsghdr header{};
            std::memcpy(&header, data + at, sizeof header);
            if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) return false;
            if (header.nlmsg_type == wanted && header.nlmsg_len >= NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg))) {
                nfgenmsg family{};
                std::memcpy(&family, data + at + NLMSG_HDRLEN, sizeof family);
                std::size_t attr = at + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
                while (family.nfgen_family == inet_family && attr + sizeof(nlattr) <= at + header.nlmsg_len) {
                    nlattr attribute{};
                    std::memcpy(&attribute, data + attr, sizeof attribute);
                    if (attribute.nla_len < sizeof attribute || attr + attribute.nla_len > at + header.nlmsg_len) break;
                    if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_TABLE_NAME) {
                        const std::string name(data + attr + NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN);
                        if (name.c_str() == std::string_view("zarn")) return true;
                    }
                    attr += NLA_ALIGN(attribute.nla_len);
                }
            }
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
        return false;
    }

    int fd_;
};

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

// The time from our table's deletion to its return, as `notices` hears them, after a
// flush in `ns`; `put_back` runs as soon as the deletion is heard (nothing for zarnd,
// which does it itself). Nothing when the table did not come back within 2 s.
template <class PutBack>
std::optional<double> flush_and_time(const NetNamespace& ns, TableNotices& notices, PutBack put_back) {
    notices.drain();
    if (ns.run({"nft", "flush", "ruleset"}).status != 0) throw std::runtime_error("nft flush ruleset failed");
    const std::optional<Clock::time_point> gone = notices.next(false, 2s);
    if (!gone) return std::nullopt;
    put_back();
    const std::optional<Clock::time_point> back = notices.next(true, 2s);
    if (!back) return std::nullopt;
    return milliseconds(*back - *gone);
}

int run(int rounds, int flushes) {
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

    // A foreign flush, against the same flush undone by one `nft -f` in a namespace of its own.
    (void)daemon.ask(connect_request(true, false));
    if (!wait_for(daemon, [](const zarn::ConnectionStatus& s) { return s.state == "connected"; })) return 2;
    const std::string written = hosts.home.run({"nft", "list", "table", "inet", "zarn"}).out;
    const fs::path table_file = dir.path() / "table.nft";
    std::ofstream(table_file) << written;
    NetNamespace base = NetNamespace::create("guardbase");
    if (base.run({"nft", "-f", table_file.string()}).status != 0) return 2;
    TableNotices home_notices(hosts.home);
    TableNotices base_notices(base);
    const std::string nft = system_tool("nft").value_or("/usr/sbin/nft");
    std::vector<double> restored;
    std::vector<double> reloaded;
    int missed = 0;
    for (int round = 0; round < flushes; ++round) {
        const std::optional<double> by_zarnd = flush_and_time(hosts.home, home_notices, [] {});
        // Read back outside the timing: the whole table, as written.
        if (by_zarnd && hosts.home.run({"nft", "list", "table", "inet", "zarn"}).out == written)
            restored.push_back(*by_zarnd);
        else ++missed;
        const std::optional<double> by_hand = flush_and_time(base, base_notices, [&] {
            base.inside([&] { return run_command({nft, "-f", table_file.string()}); });
        });
        if (!by_hand) return 2;
        reloaded.push_back(*by_hand);
    }
    const bool still_on = daemon.status().kill_switch == "on";
    (void)daemon.ask(zarn::request::Disconnect{});
    fmt::print(
        "foreign flush, {} rounds: table back after median {:.1f} ms, p95 {:.1f} ms ({} not back as written); "
        "baseline, one nft -f of the table on the notice: median {:.1f} ms, p95 {:.1f} ms; "
        "status \"{}\" after (goal: p95 < 100 ms, every one back, \"on\")\n",
        flushes, median(restored), p95(restored), missed, median(reloaded), p95(reloaded), still_on ? "on" : "not on");
    const bool guarded_well = missed == 0 && p95(restored) < 100.0 && still_on;

    const bool met = added <= 30.0 && internet.count() == 0 && blocking && back && guarded_well;
    fmt::print("{}\n", met ? "all goals met" : "a goal was missed");
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "What the kill switch costs a connect, what leaks while the client is dead, how fast a flush is undone"};
    int rounds = 20;
    int flushes = 50;
    app.add_option("--rounds", rounds, "Connects of each kind")->check(CLI::Range(1, 1000));
    app.add_option("--flushes", flushes, "Foreign flushes, and as many baseline ones")->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);
    try {
        return run(rounds, flushes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kill_switch_bench: %s\n", error.what());
        return 2;
    }
}
