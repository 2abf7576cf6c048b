#pragma once
// Traffic inside test-made network namespaces, to see what a firewall lets through:
// listeners that count what arrives, a connect that says how it ended, and a stream of
// datagrams that probes every millisecond. Addresses are IPv4 or IPv6 text and must lie
// in 198.18.0.0/15, 169.254.0.0/16 or 2001:db8::/32 (the namespaces' links), loopback, or
// be the wildcard a listener binds to; any other is refused with an exception, so a
// mistyped test never sends a packet anywhere else. Every wait is bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "support/network_namespace.hpp"

namespace zarn::testing {

// What arrives at address:port inside `ns`, counted on the counter's own thread until
// it is destroyed. Port 0 takes an ephemeral one; see port().
class ArrivalCounter {
public:
    ~ArrivalCounter();
    ArrivalCounter(const ArrivalCounter&) = delete;
    ArrivalCounter& operator=(const ArrivalCounter&) = delete;

    std::uint16_t port() const { return port_; }
    int count() const { return count_.load(); }

protected:
    // `take` takes what is waiting on the socket and returns how many arrivals it was.
    ArrivalCounter(const NetNamespace& ns, int type, std::string_view address, std::uint16_t port,
                   std::function<int(int fd)> take);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Accepts TCP connections, counting and closing each.
class TcpCounter : public ArrivalCounter {
public:
    TcpCounter(const NetNamespace& ns, std::string_view address, std::uint16_t port);
};

// Counts the UDP datagrams that arrive.
class UdpCounter : public ArrivalCounter {
public:
    UdpCounter(const NetNamespace& ns, std::string_view address, std::uint16_t port);
};

enum class Reach {
    connected,
    refused,    // a reset, or an ICMP port unreachable: a `reject` rule or nobody listening
    timed_out,  // no answer within the limit: a `drop` rule
    other,      // any other error (a local EPERM from a dropped SYN, no route, ...)
};
std::ostream& operator<<(std::ostream& out, Reach reach);

// A non-blocking TCP connect from inside `ns`, waited for up to `limit`. With `as_uid`
// the socket is made under that file-system uid, so that nftables' `meta skuid` sees it
// owned by that user rather than by root.
Reach tcp_reach(const NetNamespace& ns, std::string_view address, std::uint16_t port, std::chrono::milliseconds limit,
                std::optional<uid_t> as_uid = {});

// From inside `ns`, one small UDP datagram to address:port about every millisecond, from
// construction until stop() or 30 seconds. With `as_uid`, as in tcp_reach().
class UdpProbeLoop {
public:
    UdpProbeLoop(const NetNamespace& ns, std::string_view address, std::uint16_t port,
                 std::optional<uid_t> as_uid = {});
    ~UdpProbeLoop() { stop(); }
    UdpProbeLoop(const UdpProbeLoop&) = delete;
    UdpProbeLoop& operator=(const UdpProbeLoop&) = delete;

    // Ends the stream and waits for its thread; may be called again.
    void stop();
    // The datagrams the kernel took, and the sends it refused (EPERM from a dropping
    // output chain, say).
    int sent() const { return sent_.load(); }
    int errors() const { return errors_.load(); }

private:
    int fd_ = -1;
    std::atomic<int> sent_{0};
    std::atomic<int> errors_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zarn::testing
