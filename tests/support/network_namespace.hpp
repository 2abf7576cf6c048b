#pragma once
// Network namespaces made by a test: a private network stack where the daemon's firewall
// rules and our stand-ins can meet real packets without touching the machine's own.
// Everything is made with `ip` and removed at the end, even when the test fails. A failure
// to set one up throws: it is the rig, not the code under test, that broke.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/command.hpp"

namespace zarn::testing {

// Why this process cannot make network namespaces (no CAP_NET_ADMIN or CAP_SYS_ADMIN,
// `ip` or `nft` missing, no /dev/net/tun), for GTEST_SKIP(); nothing when it can.
std::optional<std::string> network_namespaces_unavailable();

class NetNamespace {
public:
    // A new namespace named "zarn-<tag>-<pid>-<n>" with its loopback up.
    static NetNamespace create(std::string_view tag);

    NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}
    NetNamespace& operator=(NetNamespace&& other) noexcept {
        std::swap(name_, other.name_);
        return *this;
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    // Deletes the namespace's name. A process still running inside keeps its stack until
    // it ends: nothing is killed here.
    ~NetNamespace();

    const std::string& name() const { return name_; }
    // What runs a program inside: {"/usr/sbin/ip", "netns", "exec", name}. `ip` execs the
    // program in its own place, so a spawned pid is the program's.
    std::vector<std::string> exec_prefix() const;
    // The same through nsenter, which joins only the network namespace: `ip netns exec`
    // remounts /sys and so hides the cgroup mounts that apps outside the VPN need.
    std::vector<std::string> enter_prefix() const;
    // `argv` (argv[0] looked up in PATH by `ip`) run inside to its end.
    CommandResult run(const std::vector<std::string>& argv, std::string_view input = {}) const;

    // fn() on a fresh thread that joined this namespace first; its result, or its exception.
    // Sockets made there belong to this namespace wherever they are used afterwards.
    template <class F>
    std::invoke_result_t<F&> inside(F fn) const {
        std::packaged_task<std::invoke_result_t<F&>()> task([this, &fn] {
            enter_on_this_thread();
            return fn();
        });
        auto result = task.get_future();
        std::thread(std::ref(task)).join();
        return result.get();
    }

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    void enter_on_this_thread() const;  // for good: only for threads made for it

    std::string name_;
};

// Two hosts on one link: `home`, where the daemon and the tunnel client run, and `far`,
// which answers both as the VPN endpoint and as "the internet" beyond it.
struct TwoHosts {
    static constexpr std::string_view home_address = "198.18.0.1";
    static constexpr std::string_view endpoint_address = "198.18.0.2";
    static constexpr std::string_view internet_address = "198.18.0.3";

    // A veth pair between two new namespaces, the addresses above (/24) on it, both ends up.
    static TwoHosts create();

    // The same link as a LAN (169.254.0.0/16) and over IPv6 (2001:db8::/64, link-local
    // fe80::1 and fe80::2), for the tests that need them. Without duplicate address
    // detection, so every address is usable at once.
    static constexpr std::string_view home_lan_address = "169.254.1.1";
    static constexpr std::string_view far_lan_address = "169.254.1.2";
    static constexpr std::string_view home_address_v6 = "2001:db8::1";
    static constexpr std::string_view far_address_v6 = "2001:db8::2";
    static constexpr std::string_view home_link_local = "fe80::1";
    static constexpr std::string_view far_link_local = "fe80::2";
    static constexpr std::string_view home_link = "to-far";
    static constexpr std::string_view far_link = "to-home";
    void add_lan_and_ipv6() const;

    NetNamespace home;
    NetNamespace far;
};

}  // namespace zarn::testing
