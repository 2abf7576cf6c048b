/*
 * Finds the TUN device of a client process and reads its packet counters. There are two ways to
 * the name: through the process's open descriptors under /proc, or by taking the highest-numbered
 * TUN link above an index that highest_interface_index() gave earlier. The name then goes to
 * read_tun_counters(), which picks that device's line out of the kernel's table. Failures come
 * back as an empty result (or index 0), without a reason.
 */
#include "daemon/checks/tunnel_device.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace zarn {
namespace {

// The whole of a small file under /proc or /sys; nothing when it cannot be read.
std::optional<std::string> small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A read error ends the loop just as the end of the file does, so the caller gets the text
        // read up to then.
        if (n <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) break;  // a sane bound for any file read here
    }
    ::close(fd);
    return text;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The whole text must be one decimal number: "42" gives 42, while "", "42x", "-1" and a value
// beyond 64 bits give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Asked of the driver through this process's own namespace (sysfs may show another).
bool is_tun_device(int control, const char* name) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    // Cuts a name that is too long and still ends it with a zero byte, which the kernel's
    // fixed-size field needs.
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    request.ifr_data = reinterpret_cast<char*>(&info);
    // A link whose driver does not answer the request counts as no TUN device.
    return ::ioctl(control, SIOCETHTOOL, &request) == 0 && std::string_view(info.driver) == "tun";
}

}  // namespace

std::optional<std::string> tun_device_of(pid_t pid) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    // The error_code forms do not throw when the process exits during the walk; the loop then ends
    // and the result is empty.
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        std::error_code link_error;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_error);
        if (link_error || target != "/dev/net/tun") continue;
        // The entry's name is the descriptor number, and fdinfo lists the same descriptor under
        // the same number.
        const std::string name = it->path().filename().string();
        const std::optional<std::string> info = small_file("/proc/" + std::to_string(pid) + "/fdinfo/" + name);
        if (!info) continue;
        std::istringstream lines(*info);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("iff:")) continue;
            const std::string_view device = trimmed(std::string_view(line).substr(4));
            // A descriptor not yet attached to a device has no name here, so the search goes on to
            // the next one.
            if (!device.empty()) return std::string(device);
        }
    }
    return std::nullopt;
}

std::optional<std::string> newest_tun_link(int above_index) {
    std::optional<std::string> newest;
    // Serves as the lower limit first and as the best index so far afterwards. With above_index 4
    // and TUN links 3, 5 and 7, link 3 is passed over, 5 is taken, and then 7 replaces it.
    int newest_index = above_index;
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) return std::nullopt;
    struct if_nameindex* links = ::if_nameindex();
    if (links == nullptr) return std::nullopt;
    // The array has no length; an entry with index 0 marks its end.
    for (const struct if_nameindex* link = links; link->if_index != 0; ++link) {
        const int index = static_cast<int>(link->if_index);
        // Compared before the driver is asked, which spares a system call for each older link.
        if (index <= newest_index) continue;
        if (!is_tun_device(control.get(), link->if_name)) continue;
        newest = link->if_name;
        newest_index = index;
    }
    ::if_freenameindex(links);
    return newest;
}

int highest_interface_index() {
    int highest = 0;
    struct if_nameindex* links = ::if_nameindex();
    if (links == nullptr) return 0;
    for (const struct if_nameindex* link = links; link->if_index != 0; ++link)
        highest = std::max(highest, static_cast<int>(link->if_index));
    ::if_freenameindex(links);
    return highest;
}

std::optional<TunCounters> parse_net_dev(const std::string& text, const std::string& device) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        // The two heading lines have no colon and drop out here. Names are padded with spaces on
        // the left, hence the trimming before an exact comparison: "tun1" does not match "tun10".
        if (colon == std::string::npos || trimmed(std::string_view(line).substr(0, colon)) != device) continue;
        // Receive: bytes packets errs drop fifo frame compressed multicast;
        // transmit: bytes packets errs drop fifo colls carrier compressed.
        std::vector<std::uint64_t> fields;
        std::istringstream words(line.substr(colon + 1));
        for (std::string word; words >> word;) {
            const std::optional<std::uint64_t> value = number(word);
            if (!value) return std::nullopt;
            fields.push_back(*value);
        }
        // The highest field used below is number 11, so twelve must be there.
        if (fields.size() < 12) return std::nullopt;
        // Transmit fields start at index 8, which puts its packets at 9 and its drops at 11. With
        // 40 packets sent and 3 dropped, `sent` is 43.
        return TunCounters{.received = fields[1], .sent = fields[9] + fields[11]};
    }
    return std::nullopt;
}

std::optional<TunCounters> read_tun_counters(const std::string& device) {
    const std::optional<std::string> text = small_file("/proc/self/net/dev");
    if (!text) return std::nullopt;
    return parse_net_dev(*text, device);
}

}  // namespace zarn
