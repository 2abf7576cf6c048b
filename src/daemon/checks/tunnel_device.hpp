#pragma once
// The tunnel client's TUN device, and the counters the traffic check reads from it.

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace zarn {

// The device `pid` holds open: its /dev/net/tun descriptor's fdinfo names it ("iff:").
// Nothing when it holds none yet, or its /proc entry cannot be read.
std::optional<std::string> tun_device_of(pid_t pid);

// For a client that keeps its descriptor elsewhere: the newest TUN link whose index is
// above `above_index` (the highest index before the client started).
std::optional<std::string> newest_tun_link(int above_index);

// The highest interface index now, 0 when there is none.
int highest_interface_index();

// Packets, not bytes: a packet the device never took counts as sent too. A TUN device
// counts what it sends only once its client reads it, so a client that hangs shows up
// as drops once its queue is full, not as transmitted bytes.
struct TunCounters {
    std::uint64_t received = 0;  // rx packets: what came back through the tunnel
    std::uint64_t sent = 0;      // tx packets + tx drops: what was sent into it

    bool operator==(const TunCounters&) const = default;
};

// Read from this process's /proc/self/net/dev, which always shows the daemon's own
// network namespace (sysfs shows the one it was mounted in). Nothing when the device is gone.
std::optional<TunCounters> read_tun_counters(const std::string& device);

// One line of /proc/net/dev for `device`, parsed; for the reader above and its tests.
std::optional<TunCounters> parse_net_dev(const std::string& text, const std::string& device);

}  // namespace zarn
