// What the kill switch lets through beside the tunnel, with real packets: the messages a
// link needs (DHCP, DHCPv6, neighbour discovery) go only where they stay on the link, and
// smart routing's local networks reach the machine both ways, but never their resolvers
// and never the tunnel's own address. zarnd and the stand-in tunnel client run in a
// namespace of the test's own ("home"), joined by a veth pair to a second one ("far")
// that is at once a LAN neighbour, a host beyond the LAN and the VPN endpoint. Needs
// CAP_NET_ADMIN; skipped without it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "daemon/kill_switch_fixture.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using testing::OwnedFd;

// The only destinations here that are not a host's own address, and all stay on the
// test's veth: the limited broadcast (sent bound to the device), the DHCPv6 servers'
// link-scope group, and the solicited-node group of far's addresses (both end in ::2).
constexpr const char* limited_broadcast = "255.255.255.255";
constexpr const char* dhcpv6_servers = "ff02::1:2";
constexpr const char* far_solicited_node = "ff02::1:ff00:2";

void require(bool done, const std::string& what) {
    if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in v4_address(const char* text, std::uint16_t port) {
    sockaddr_in made{};
    made.sin_family = AF_INET;
    made.sin_port = htons(port);
    require(::inet_pton(AF_INET, text, &made.sin_addr) == 1, std::string("address ") + text);
    return made;
}

// A link-local or multicast address is only whole with its link: `scope` is the
// interface's index in the namespace that uses it, 0 for a global address.
sockaddr_in6 v6_address(std::string_view text, std::uint16_t port, unsigned scope = 0) {
    sockaddr_in6 made{};
    made.sin6_family = AF_INET6;
    made.sin6_port = htons(port);
    made.sin6_scope_id = scope;
    require(::inet_pton(AF_INET6, std::string(text).c_str(), &made.sin6_addr) == 1, "address " + std::string(text));
    return made;
}

template <class Address>
const sockaddr* as_sockaddr(const Address& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

// Run inside a namespace only: an interface's index is the namespace's own.
unsigned link_index(std::string_view name) {
    const unsigned index = ::if_nametoindex(std::string(name).c_str());
    require(index != 0, "if_nametoindex " + std::string(name));
    return index;
}

OwnedFd non_blocking_socket(int family, int type, int protocol = 0) {
    OwnedFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
    require(fd.get() >= 0, "socket");
    return fd;
}

template <class Address>
void bind_to(const OwnedFd& fd, const Address& address) {
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    require(::bind(fd.get(), as_sockaddr(address), sizeof address) == 0, "bind");
}

template <class Address>
void send_to(const OwnedFd& fd, std::string_view payload, const Address& to) {
    require(::sendto(fd.get(), payload.data(), payload.size(), 0, as_sockaddr(to), sizeof to) >= 0 || errno == EPERM,
            "sendto");  // EPERM: the output chain refused it, which is for the far side to count
}

// What arrives on `fd` (non-blocking): read until `enough` holds of what came (at most
// 5 s), then for 300 ms more, so what should not have come has had its chance too.
std::vector<std::string> arrivals(const OwnedFd& fd,
                                  const std::function<bool(const std::vector<std::string>&)>& enough) {
    std::vector<std::string> came;
    const auto take = [&] {
        std::array<char, 2048> buffer{};
        for (ssize_t size; (size = ::recv(fd.get(), buffer.data(), buffer.size(), 0)) >= 0;)
            came.emplace_back(buffer.data(), static_cast<std::size_t>(size));
    };
    const auto wait = [&](auto until, auto stop) {
        while (Clock::now() < until && !stop()) {
            pollfd entry{.fd = fd.get(), .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 20) > 0) take();
        }
    };
    wait(Clock::now() + 5s, [&] { return enough(came); });
    wait(Clock::now() + 300ms, [] { return false; });
    return came;
}

std::function<bool(const std::vector<std::string>&)> has(std::string_view payload) {
    return [payload](const std::vector<std::string>& came) {
        return std::find(came.begin(), came.end(), payload) != came.end();
    };
}

long count_of(const std::vector<std::string>& came, std::string_view payload) {
    return std::count(came.begin(), came.end(), payload);
}

// A neighbour solicitation for `target` as the kernel would send one, but carrying a
// nonce option of ours, so that the far side counts ours and not the kernel's own.
constexpr std::string_view our_nonce = "zarnNS";

std::string neighbour_solicitation(std::string_view target) {
    std::string message(sizeof(nd_neighbor_solicit) + 8, '\0');
    nd_neighbor_solicit solicit{};
    solicit.nd_ns_type = ND_NEIGHBOR_SOLICIT;  // the kernel fills in the checksum
    require(::inet_pton(AF_INET6, std::string(target).c_str(), &solicit.nd_ns_target) == 1, "target");
    std::memcpy(message.data(), &solicit, sizeof solicit);
    message[sizeof solicit] = 14;  // nonce, one unit of 8 bytes
    message[sizeof solicit + 1] = 1;
    message.replace(sizeof solicit + 2, our_nonce.size(), our_nonce);
    return message;
}

bool is_ours(const std::string& message) {
    return message.size() == sizeof(nd_neighbor_solicit) + 8 &&
           static_cast<unsigned char>(message[0]) == ND_NEIGHBOR_SOLICIT && message.ends_with(our_nonce);
}

// The kill switch's rig, its link also a LAN and IPv6.
class KillSwitchExemptions : public KillSwitch {
protected:
    void SetUp() override {
        KillSwitch::SetUp();
        if (!IsSkipped()) hosts_->add_lan_and_ipv6();
    }
};

TEST_F(KillSwitchExemptions, RootsDhcpGoesOutOnlyAsABroadcastOnTheLink) {
    start_home(daemon_);
    ASSERT_NO_FATAL_FAILURE(connect_protected(false, true));
    const OwnedFd server = far().inside([] {
        OwnedFd fd = non_blocking_socket(AF_INET, SOCK_DGRAM);
        bind_to(fd, v4_address("0.0.0.0", 67));
        return fd;
    });
    // A client's socket, as root: port 68, allowed to broadcast, on the link's device
    // (the limited broadcast has no route of its own).
    const OwnedFd client = home().inside([] {
        OwnedFd fd = non_blocking_socket(AF_INET, SOCK_DGRAM);
        const int one = 1;
        require(::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0, "SO_BROADCAST");
        const std::string device(TwoHosts::home_link);
        require(::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size()) == 0,
                "SO_BINDTODEVICE");
        bind_to(fd, v4_address("0.0.0.0", 68));
        return fd;
    });
    for (int i = 0; i < 3; ++i)
        send_to(client, "unicast", v4_address(std::string(TwoHosts::internet_address).c_str(), 67));
    send_to(client, "broadcast", v4_address(limited_broadcast, 67));

    const std::vector<std::string> came = arrivals(server, has("broadcast"));
    EXPECT_EQ(count_of(came, "broadcast"), 1);
    EXPECT_EQ(count_of(came, "unicast"), 0) << "a DHCP request reached a host beyond the link";
}

TEST_F(KillSwitchExemptions, Dhcpv6GoesOutOnlyFromTheLinkToTheServersGroup) {
    start_home(daemon_);
    ASSERT_NO_FATAL_FAILURE(connect_protected(false, true));
    const OwnedFd server = far().inside([] {
        OwnedFd fd = non_blocking_socket(AF_INET6, SOCK_DGRAM);
        bind_to(fd, v6_address("::", 547));
        ipv6_mreq group{};
        group.ipv6mr_multiaddr = v6_address(dhcpv6_servers, 0).sin6_addr;
        group.ipv6mr_interface = link_index(TwoHosts::far_link);
        require(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) == 0, "IPV6_JOIN_GROUP");
        return fd;
    });
    unsigned home_link = 0;
    const OwnedFd client = home().inside([&home_link] {
        home_link = link_index(TwoHosts::home_link);
        OwnedFd fd = non_blocking_socket(AF_INET6, SOCK_DGRAM);
        bind_to(fd, v6_address(TwoHosts::home_link_local, 546, home_link));
        return fd;
    });
    for (int i = 0; i < 3; ++i) send_to(client, "unicast", v6_address(TwoHosts::far_address_v6, 547));
    send_to(client, "multicast", v6_address(dhcpv6_servers, 547, home_link));

    const std::vector<std::string> came = arrivals(server, has("multicast"));
    EXPECT_EQ(count_of(came, "multicast"), 1);
    EXPECT_EQ(count_of(came, "unicast"), 0) << "a DHCPv6 message reached a unicast address";
}

TEST_F(KillSwitchExemptions, NeighbourDiscoveryStaysOnTheLinkAndStillResolvesTheEndpoint) {
    // The endpoint over IPv6, so that root's way to it needs the kernel's own neighbour
    // discovery: a solicitation to far's solicited-node group, an advertisement back from
    // far's global address.
    store(servers_file({server("Far", "vpn.example", "[" + std::string(TwoHosts::far_address_v6) + "]:443")}, 0));
    TcpCounter endpoint_v6(far(), TwoHosts::far_address_v6, endpoint_port);
    start_home(daemon_);
    ASSERT_NO_FATAL_FAILURE(connect_protected(false, true));

    const OwnedFd listener = far().inside([] {
        OwnedFd fd = non_blocking_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        icmp6_filter only{};
        ICMP6_FILTER_SETBLOCKALL(&only);
        ICMP6_FILTER_SETPASS(ND_NEIGHBOR_SOLICIT, &only);
        require(::setsockopt(fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &only, sizeof only) == 0, "ICMP6_FILTER");
        return fd;
    });
    unsigned home_link = 0;
    const OwnedFd solicitor = home().inside([&home_link] {
        home_link = link_index(TwoHosts::home_link);
        OwnedFd fd = non_blocking_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        const int hops = 255;  // what a receiver demands of neighbour discovery
        require(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) == 0, "hops");
        require(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0, "hops");
        bind_to(fd, v6_address(TwoHosts::home_address_v6, 0));
        return fd;
    });
    const std::string solicitation = neighbour_solicitation(TwoHosts::far_address_v6);
    for (int i = 0; i < 3; ++i) send_to(solicitor, solicitation, v6_address(TwoHosts::far_address_v6, 0));
    send_to(solicitor, solicitation, v6_address(far_solicited_node, 0, home_link));

    const std::vector<std::string> came =
        arrivals(listener, [](const std::vector<std::string>& so_far) { return std::ranges::any_of(so_far, is_ours); });
    EXPECT_EQ(std::ranges::count_if(came, is_ours), 1)
        << "3 solicitations to a global address and 1 to the solicited-node group were sent";

    EXPECT_EQ(tcp_reach(home(), TwoHosts::far_address_v6, endpoint_port, 3s), Reach::connected);
    const std::string neighbours = home().run({"ip", "-6", "neigh", "show", std::string(TwoHosts::far_address_v6)}).out;
    EXPECT_NE(neighbours.find("lladdr"), std::string::npos) << neighbours;
}

TEST_F(KillSwitchExemptions, SmartRoutingLetsTheLanInAndOutButNotToItsResolversNorToTheTunnelsAddress) {
    TcpCounter shell(home(), "0.0.0.0", 22);  // every address of home, the tunnel's included
    TcpCounter lan_web(far(), TwoHosts::far_lan_address, 80);
    TcpCounter lan_dns(far(), TwoHosts::far_lan_address, 53);
    start_home(daemon_);
    ASSERT_NO_FATAL_FAILURE(connect_protected(false, true));

    // The tunnel client gives its device an address, and a LAN neighbour routes to it
    // through this machine's LAN address.
    constexpr std::string_view tunnel_address = "198.18.7.1";
    const std::string device = read_file(record_ / "tun_device");
    ASSERT_FALSE(device.empty());
    ASSERT_EQ(home().run({"ip", "addr", "add", std::string(tunnel_address) + "/32", "dev", device}).status, 0);
    ASSERT_EQ(far()
                  .run({"ip", "route", "add", std::string(tunnel_address) + "/32", "via",
                        std::string(TwoHosts::home_lan_address)})
                  .status,
              0);

    struct Case {
        const char* what;
        const NetNamespace& from;
        std::string_view address;
        std::uint16_t port;
        Reach expected;
    };
    const Case with_smart_routing[] = {
        {"a LAN neighbour to this machine", far(), TwoHosts::home_lan_address, 22, Reach::connected},
        {"this machine to a LAN neighbour", home(), TwoHosts::far_lan_address, 80, Reach::connected},
        {"this machine to a LAN resolver", home(), TwoHosts::far_lan_address, 53, Reach::refused},
        // Dropped without an answer: a refusal would tell the neighbour the address is in use.
        {"a LAN neighbour to the tunnel's address", far(), tunnel_address, 22, Reach::timed_out},
    };
    for (const Case& c : with_smart_routing) EXPECT_EQ(tcp_reach(c.from, c.address, c.port, 1s), c.expected) << c.what;
    EXPECT_EQ(lan_dns.count(), 0);

    disconnect();
    ASSERT_NO_FATAL_FAILURE(connect_protected(false, false));
    // The reset that refuses a neighbour's connection is itself kept from going out.
    const Case without[] = {
        {"a LAN neighbour to this machine", far(), TwoHosts::home_lan_address, 22, Reach::timed_out},
        {"this machine to a LAN neighbour", home(), TwoHosts::far_lan_address, 80, Reach::refused},
    };
    for (const Case& c : without) EXPECT_EQ(tcp_reach(c.from, c.address, c.port, 1s), c.expected) << c.what;
    // Only the two connections smart routing let in; the counters count on their own threads.
    for (int i = 0; i < 100 && (shell.count() < 1 || lan_web.count() < 1); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shell.count(), 1);
    EXPECT_EQ(lan_web.count(), 1);
}

}  // namespace
}  // namespace zarn::e2e
