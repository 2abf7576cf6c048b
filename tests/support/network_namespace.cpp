/*
 * Builds private network stacks by running the `ip` command and deletes them when their owner is
 * destroyed. A test first asks whether the machine can do this at all, then creates one namespace
 * or a linked pair. A failing command becomes an exception, except in the destructor, which
 * swallows it. Programs get inside through a command prefix, while code of the test process joins
 * with setns() on a thread; nsenter and setns() both rely on the name under /run/netns.
 */
#include "support/network_namespace.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bit positions in the capability mask, not masks themselves: they are used as shift counts.
constexpr int cap_net_admin = 12;
constexpr int cap_sys_admin = 21;  // setns() and the bind mount behind `ip netns add`

std::string errno_text() { return std::strerror(errno); }

// The effective capability set of this process, from /proc.
std::optional<unsigned long long> effective_capabilities() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("CapEff:")) continue;
        try {
            // Skips the seven characters of "CapEff:"; stoull itself passes over the blank that
            // follows and reads hex without a 0x. "0000000000001000" gives 0x1000, which has only
            // bit 12 set.
            return std::stoull(line.substr(7), nullptr, 16);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string ip_path() {
    // Looked up on the first call only. A missing tool is remembered as well, so later calls throw
    // without looking again.
    static const std::optional<std::string> path = system_tool("ip");
    if (!path) throw std::runtime_error("the ip command is not installed");
    return *path;
}

// `ip args...`, throwing with its error output when it fails.
void ip(std::vector<std::string> args) {
    args.insert(args.begin(), ip_path());
    const CommandResult result = run_command(args);
    if (result.status != 0) {
        std::string line;
        for (const auto& arg : args) line += " " + arg;
        throw std::runtime_error("failed:" + line + ": " + result.err);
    }
}

}  // namespace

std::optional<std::string> network_namespaces_unavailable() {
    const auto capabilities = effective_capabilities();
    if (!capabilities) return "cannot read CapEff from /proc/self/status";
    // The shift binds tighter than `&`: 0x1000 >> 12 & 1 is 1, so a mask of 0x1000 passes here and
    // is turned away by the next check, for bit 21.
    if ((*capabilities >> cap_net_admin & 1) == 0) return "needs CAP_NET_ADMIN (run as root)";
    if ((*capabilities >> cap_sys_admin & 1) == 0) return "needs CAP_SYS_ADMIN to enter network namespaces";
    for (const char* tool : {"ip", "nft"})
        if (!system_tool(tool)) return std::string("the ") + tool + " command is not installed";
    if (!std::filesystem::exists("/dev/net/tun")) return "there is no /dev/net/tun";
    return std::nullopt;
}

NetNamespace NetNamespace::create(std::string_view tag) {
    static std::atomic<int> made{0};
    // The object owns the name before the namespace exists, so if bringing `lo` up throws, its
    // destructor still deletes what was added. The pid keeps concurrent test processes apart and
    // the counter keeps calls within one process apart, as in "zarn-home-4711-0".
    NetNamespace made_one("zarn-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    ip({"netns", "add", made_one.name_});
    ip({"-n", made_one.name_, "link", "set", "lo", "up"});
    return made_one;
}

NetNamespace::~NetNamespace() {
    // A moved-from object has an empty name; without this check it would run a delete for a
    // namespace that now belongs to another object.
    if (name_.empty()) return;
    try {
        ip({"netns", "delete", name_});
    } catch (const std::exception&) {
        // Nothing better to do in a destructor; `ip netns list` shows what was left.
    }
}

std::vector<std::string> NetNamespace::exec_prefix() const { return {ip_path(), "netns", "exec", name_}; }

std::vector<std::string> NetNamespace::enter_prefix() const {
    return {"/usr/bin/nsenter", "--net=/run/netns/" + name_};
}

CommandResult NetNamespace::run(const std::vector<std::string>& argv, std::string_view input) const {
    std::vector<std::string> full = exec_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full, input);
}

void NetNamespace::enter_on_this_thread() const {
    const std::string path = "/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + errno_text());
    const int joined = ::setns(fd, CLONE_NEWNET);
    // Kept before close(), which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (joined != 0) throw std::runtime_error("setns " + path + ": " + std::strerror(saved));
}

TwoHosts TwoHosts::create() {
    // If making `far` throws, the finished `home` is destroyed and so deleted.
    TwoHosts hosts{NetNamespace::create("home"), NetNamespace::create("far")};
    const std::string& home = hosts.home.name();
    const std::string& far = hosts.far.name();
    // Made in `home` with its peer placed straight into `far`: never a link in our own namespace.
    ip({"-n", home, "link", "add", "to-far", "type", "veth", "peer", "name", "to-home", "netns", far});
    ip({"-n", home, "addr", "add", std::string(home_address) + "/24", "dev", "to-far"});
    ip({"-n", far, "addr", "add", std::string(endpoint_address) + "/24", "dev", "to-home"});
    ip({"-n", far, "addr", "add", std::string(internet_address) + "/24", "dev", "to-home"});
    ip({"-n", home, "link", "set", "to-far", "up"});
    // A veth end has carrier only when its peer is up too, so both ends need this step.
    ip({"-n", far, "link", "set", "to-home", "up"});
    return hosts;
}

void TwoHosts::add_lan_and_ipv6() const {
    const auto add = [](const NetNamespace& ns, std::string_view device, std::string address, bool v6) {
        std::vector<std::string> args{"-n", ns.name(), "addr", "add", std::move(address), "dev", std::string(device)};
        // An IPv6 address is otherwise tentative while the kernel probes for duplicates, and a
        // bind to it can fail meanwhile. IPv4 addresses have no such wait here.
        if (v6) args.emplace_back("nodad");
        ip(args);
    };
    add(home, home_link, std::string(home_lan_address) + "/16", false);
    add(far, far_link, std::string(far_lan_address) + "/16", false);
    add(home, home_link, std::string(home_address_v6) + "/64", true);
    add(far, far_link, std::string(far_address_v6) + "/64", true);
    add(home, home_link, std::string(home_link_local) + "/64", true);
    add(far, far_link, std::string(far_link_local) + "/64", true);
}

}  // namespace zarn::testing
