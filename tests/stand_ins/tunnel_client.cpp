// Stands in for the outside tunnel client in tests: takes `-c PATH`, checks the
// document the way the real client would refuse it, records what it saw, then exits,
// dies by a signal or waits to be killed, as its environment asks. It never opens a
// network connection; in its TUN modes it answers, inside its own device, DNS queries
// to the tunnel's resolver, as the server behind a working tunnel would.
//
//   ZARN_STAND_IN_RECORD_DIR     write config-<pid>.toml and one line to `starts` there
//   ZARN_STAND_IN_TUN=1          once the document is taken, create and bring up a TUN
//                                device the way the real client does on Linux (no name
//                                asked for: the kernel's tun%d), name it in `tun_device`
//                                in the record directory and hold it until the end. The
//                                device gets 198.19.0.2 with the resolver as its peer,
//                                nothing more: see "Serving the device" below
//   ZARN_STAND_IN_TUN=system     the same device, then everything the real client sets
//                                up around it with `ip` and `resolvectl` (see
//                                linux_network_setup.hpp); a SIGTERM or SIGINT undoes
//                                it and ends the run with status 0, as for the client
//   ZARN_STAND_IN_CONTROL        a file read about every 100 ms while the device is
//                                served: "stall-read" stops reading the device (a hung
//                                client), "stall-answer" reads it but answers nothing
//                                (an endpoint that stopped forwarding); anything else,
//                                or no file, serves again. Trailing whitespace is ignored.
//                                What is being done is in `serving` in the record
//                                directory ("serve", "stall-read" or "stall-answer")
//   ZARN_STAND_IN_EXIT_CODE      exit with this code ...
//   ZARN_STAND_IN_RAISE          ... or die by this signal ...
//   ZARN_STAND_IN_EXIT_AFTER_MS  ... after this many milliseconds (default 0)
//   ZARN_STAND_IN_STDOUT         printed on standard output once the document is taken
//   ZARN_STAND_IN_STDERR         printed on standard error after that
// A refused document is reported on standard error as "error: <reason>", as a client would;
// a TUN device that cannot be made as "Error: cannot create the TUN device: <reason>".
//
// Serving the device (both TUN modes, when no exit or signal is planned): each IPv4 UDP
// packet to the resolver (198.19.0.53) port 53 that holds a DNS query gets a REFUSED
// answer with the same id, written back into the device as if it came from the
// resolver; everything else read is dropped. A probe bound to the device reaches it
// without any route, but its answer must find its way back: with no address on the
// device the kernel sends from 0.0.0.0 (in a namespace that has no other address) or
// from another link's address, and reverse-path filtering, strict or loose, drops an
// answer from an address the namespace has no route to. So mode 1 gives the device
// 198.19.0.2 with the resolver as its point-to-point peer: the probe's source and the
// one host route to 198.19.0.53 that both filters accept, gone with the device, and no
// sysctl or other route touched. The system mode's own address and routes already do.
//
// Status 2: wrong command line or environment; status 1: document refused or unreadable.

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "linux_network_setup.hpp"

namespace {

enum class Tun { none, device, system };

struct Plan {
    unsigned delay_ms = 0;
    std::optional<int> exit_code;
    std::optional<int> signal;
    Tun tun = Tun::none;
};

// The whole text as plain decimal digits in [low, high]; nullopt for anything else
// (signs and spaces included).
std::optional<int> number_in(std::string_view text, long low, long high) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// A signal whose default action ends the process; the others would leave us running.
bool ends_process(int signal) {
    switch (signal) {
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU: return false;
        default: return true;
    }
}

// Read before the document so a mistyped test setting fails loudly, whatever the document.
std::optional<Plan> read_plan() {
    Plan plan;
    if (const char* text = std::getenv("ZARN_STAND_IN_EXIT_AFTER_MS")) {
        const auto ms = number_in(text, 0, 3'600'000);
        if (!ms) return std::nullopt;
        plan.delay_ms = static_cast<unsigned>(*ms);
    }
    if (const char* text = std::getenv("ZARN_STAND_IN_EXIT_CODE")) {
        if (!(plan.exit_code = number_in(text, 0, 255))) return std::nullopt;
    }
    if (const char* text = std::getenv("ZARN_STAND_IN_RAISE")) {
        plan.signal = number_in(text, 1, SIGRTMAX);
        if (!plan.signal || !ends_process(*plan.signal)) return std::nullopt;
    }
    if (plan.exit_code && plan.signal) return std::nullopt;  // which one was meant?
    if (const char* text = std::getenv("ZARN_STAND_IN_TUN")) {
        if (std::string_view(text) == "1") plan.tun = Tun::device;
        else if (std::string_view(text) == "system") plan.tun = Tun::system;
        else return std::nullopt;
    }
    return plan;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_file(const std::string& path, std::string_view bytes, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes);
    return ::close(fd) == 0 && written;
}

// The outcome line in `starts`. One write on an O_APPEND descriptor keeps lines of
// instances started side by side whole. A reason never breaks the line.
void record_outcome(const char* dir, std::string outcome) {
    if (dir == nullptr) return;
    for (char& c : outcome)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    const std::string line = std::to_string(::getpid()) + " " + outcome + "\n";
    if (!write_file(std::string(dir) + "/starts", line, O_APPEND)) std::exit(2);
}

// host:port or [ipv6]:port with a port in 1..65535; a bare IPv6 address has no port.
bool carries_port(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (!number_in(port, 1, 65535)) return false;
    if (host.starts_with('['))
        return host.size() > 2 && host.ends_with(']') && host.find_first_of("[]", 1) == host.size() - 1;
    return !host.empty() && host.find_first_of(":[]") == std::string_view::npos;
}

// The reason the real client would refuse `config`; empty when it would take it.
std::string refusal(const toml::table& config) {
    if (!config["vpn_mode"].is_string()) return "vpn_mode missing or not a string";
    const toml::table* endpoint = config["endpoint"].as_table();
    if (endpoint == nullptr) return "no [endpoint] table";
    for (const char* key : {"hostname", "username", "password"})
        if (!(*endpoint)[key].is_string()) return std::string("endpoint.") + key + " missing or not a string";
    const toml::array* addresses = (*endpoint)["addresses"].as_array();
    if (addresses == nullptr || addresses->empty()) return "endpoint.addresses missing or empty";
    for (const toml::node& entry : *addresses) {
        const auto text = entry.value<std::string>();
        if (!text) return "endpoint.addresses holds something other than a string";
        if (!carries_port(*text)) return "endpoint.addresses entry without a port: " + *text;
    }
    const auto upstream = (*endpoint)["upstream_protocol"].value<std::string>();
    if (upstream != "http2" && upstream != "http3")
        return "endpoint.upstream_protocol is not \"http2\" or \"http3\": " + upstream.value_or("<missing>");
    if (!config["listener"]["tun"].is_table()) return "no [listener.tun] table";
    return {};
}

struct TunDevice {
    int fd = -1;
    std::string name;
    std::string error;  // why there is none
};

// zarn::stand_in::tunnel_address_v4 as a point-to-point address, which has no prefix.
constexpr const char* device_address = "198.19.0.2";

bool set_address(int control, ifreq& request, unsigned long which, const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &in.sin_addr) != 1) return false;
    std::memcpy(&request.ifr_addr, &in, sizeof in);
    return ::ioctl(control, which, &request) == 0;
}

// A TUN device with no name asked for, so the kernel names it (tun0, tun1, ...), up
// with the resolver as its peer unless `ip` is to do all that. The device lives
// exactly as long as its descriptor.
TunDevice make_tun_device(bool bring_up) {
    TunDevice device;
    const auto failed = [&device](const char* step) {
        device.error = std::string(step) + ": " + std::strerror(errno);
        return device;
    };
    device.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (device.fd < 0) return failed("/dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(device.fd, TUNSETIFF, &request) != 0) return failed("TUNSETIFF");
    device.name = request.ifr_name;
    if (!bring_up) return device;

    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return failed("socket");
    const bool addressed = set_address(control, request, SIOCSIFADDR, device_address) &&
                           set_address(control, request, SIOCSIFDSTADDR, zarn::stand_in::tunnel_resolver);
    bool up = addressed && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    const int saved = errno;
    ::close(control);
    errno = saved;
    if (!addressed) return failed("giving it its address");
    if (!up) return failed("bringing it up");
    return device;
}

// `name` in the record directory, written aside and renamed, so a test that polls for
// the file never reads half of it.
bool record_file(const char* dir, const std::string& name, std::string_view text) {
    if (dir == nullptr) return true;
    const std::string path = std::string(dir) + "/" + name;
    const std::string aside = path + "." + std::to_string(::getpid());
    return write_file(aside, text, O_TRUNC) && ::rename(aside.c_str(), path.c_str()) == 0;
}

void sleep_ms(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// What the control file asks of the device's server.
enum class Control { serve, stall_read, stall_answer };

std::string_view control_name(Control control) {
    switch (control) {
        case Control::serve: return "serve";
        case Control::stall_read: return "stall-read";
        case Control::stall_answer: return "stall-answer";
    }
    return "serve";
}

Control read_control(const char* path) {
    if (path == nullptr) return Control::serve;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Control::serve;
    std::array<char, 256> text{};
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    std::string_view said(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!said.empty() && std::strchr(" \t\r\n\v\f", said.back()) != nullptr) said.remove_suffix(1);
    if (said == "stall-read") return Control::stall_read;
    if (said == "stall-answer") return Control::stall_answer;
    return Control::serve;
}

unsigned be16(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<unsigned>(bytes[at]) << 8u | bytes[at + 1];
}

void put_be16(std::vector<unsigned char>& out, std::size_t at, unsigned value) {
    out[at] = static_cast<unsigned char>(value >> 8u);
    out[at + 1] = static_cast<unsigned char>(value & 0xFFu);
}

// Where the question of `query` (a DNS message) ends; nullopt when it is not one whole
// uncompressed question.
std::optional<std::size_t> question_end(std::span<const unsigned char> query) {
    constexpr std::size_t header = 12;
    if (be16(query, 4) != 1) return std::nullopt;
    std::size_t at = header;
    for (int label = 0; label < 128 && at < query.size(); ++label) {
        const std::size_t length = query[at];
        if (length == 0) return at + 1 + 4 <= query.size() ? std::optional(at + 1 + 4) : std::nullopt;
        if (length > 63) return std::nullopt;
        at += 1 + length;
    }
    return std::nullopt;
}

// The packet that answers `packet` (raw IPv4, as the device gives it) when it is a DNS
// query over UDP to the resolver: REFUSED, with the query's id and question, from the
// resolver to the sender. Empty for anything else, fragments included.
std::vector<unsigned char> dns_answer(std::span<const unsigned char> packet) {
    constexpr std::size_t udp_header = 8;
    constexpr std::size_t dns_header = 12;
    constexpr unsigned refused = 5;
    in_addr resolver{};
    ::inet_pton(AF_INET, zarn::stand_in::tunnel_resolver, &resolver);
    if (packet.size() < 20 || packet[0] >> 4u != 4) return {};
    const std::size_t ip_header = (packet[0] & 0x0Fu) * 4u;
    const std::size_t total = be16(packet, 2);
    if (ip_header < 20 || total > packet.size() || total < ip_header + udp_header + dns_header) return {};
    if ((be16(packet, 6) & 0x3FFFu) != 0 || packet[9] != IPPROTO_UDP) return {};
    if (std::memcmp(packet.data() + 16, &resolver, 4) != 0) return {};
    const auto udp = packet.subspan(ip_header, total - ip_header);
    const std::size_t udp_length = be16(udp, 4);
    if (be16(udp, 2) != 53 || udp_length < udp_header + dns_header || udp_length > udp.size()) return {};
    const auto query = udp.subspan(udp_header, udp_length - udp_header);
    if ((query[2] & 0x80u) != 0) return {};  // an answer, not a query

    const std::optional<std::size_t> question = question_end(query);
    const std::size_t dns_size = question.value_or(dns_header);
    std::vector<unsigned char> out(20 + udp_header + dns_size, 0);
    // IPv4: no options, don't fragment, from the resolver back to the sender.
    out[0] = 0x45;
    put_be16(out, 2, static_cast<unsigned>(out.size()));
    put_be16(out, 6, 0x4000);
    out[8] = 64;
    out[9] = IPPROTO_UDP;
    std::memcpy(&out[12], packet.data() + 16, 4);
    std::memcpy(&out[16], packet.data() + 12, 4);
    unsigned long sum = 0;
    for (std::size_t at = 0; at < 20; at += 2) sum += be16(out, at);
    while (sum > 0xFFFFu) sum = (sum & 0xFFFFu) + (sum >> 16u);
    put_be16(out, 10, ~sum & 0xFFFFu);
    // UDP, ports swapped; no checksum, which IPv4 allows.
    put_be16(out, 20, be16(udp, 2));
    put_be16(out, 22, be16(udp, 0));
    put_be16(out, 24, static_cast<unsigned>(udp_header + dns_size));
    // DNS: the id, the opcode and RD kept, QR set; the question echoed when there is one.
    std::memcpy(&out[28], query.data(), 2);
    out[30] = static_cast<unsigned char>(0x80u | (query[2] & 0x79u));
    out[31] = refused;
    if (question) {
        put_be16(out, 32, 1);
        std::memcpy(&out[28 + dns_header], query.data() + dns_header, dns_size - dns_header);
    }
    return out;
}

// What is left when the device cannot be waited on: the stop alone.
int wait_for_stop(int stops) {
    signalfd_siginfo stop{};
    for (;;) {
        if (stops < 0) ::pause();
        else if (::read(stops, &stop, sizeof stop) == sizeof stop) return static_cast<int>(stop.ssi_signo);
    }
}

// Serves `tun` as the control file asks until a stop comes on `stops` (a signalfd;
// -1: none, so a signal's default action ends the run). Returns the stop's number.
// What it is doing is in `serving` in the record directory, so a test knows when a
// change of the control file has been taken.
int serve_device(int tun, const char* control_path, const char* record_dir, int stops) {
    using Clock = std::chrono::steady_clock;
    constexpr auto control_period = std::chrono::milliseconds(100);
    ::fcntl(tun, F_SETFL, ::fcntl(tun, F_GETFL) | O_NONBLOCK);
    Control control = read_control(control_path);
    record_file(record_dir, "serving", control_name(control));
    Clock::time_point read_at = Clock::now();
    std::vector<unsigned char> packet(65535);
    for (;;) {
        std::array<pollfd, 2> waits{{{stops, POLLIN, 0}, {control == Control::stall_read ? -1 : tun, POLLIN, 0}}};
        const int timeout = control_path == nullptr ? -1 : static_cast<int>(control_period.count());
        if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) return wait_for_stop(stops);
        if ((waits[0].revents & POLLIN) != 0) {
            signalfd_siginfo stop{};
            if (::read(stops, &stop, sizeof stop) == sizeof stop) return static_cast<int>(stop.ssi_signo);
        }
        // What came since the last turn, a bounded batch so the control file is still read.
        for (int batch = 0; (waits[1].revents & POLLIN) != 0 && batch < 64; ++batch) {
            const ssize_t n = ::read(tun, packet.data(), packet.size());
            if (n <= 0) break;
            if (control != Control::serve) continue;
            const std::vector<unsigned char> answer = dns_answer(std::span(packet).first(static_cast<std::size_t>(n)));
            if (answer.empty()) continue;
            [[maybe_unused]] const ssize_t written = ::write(tun, answer.data(), answer.size());  // lost when full
        }
        if (control_path != nullptr && Clock::now() - read_at >= control_period) {
            const Control asked = read_control(control_path);
            if (asked != control) record_file(record_dir, "serving", control_name(asked));
            control = asked;
            read_at = Clock::now();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-c") return 2;
    const std::optional<Plan> plan = read_plan();
    if (!plan) return 2;
    const char* record_dir = std::getenv("ZARN_STAND_IN_RECORD_DIR");

    std::string text;
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    int read_error = fd < 0 ? errno : 0;
    for (char chunk[4096]; fd >= 0;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_error = errno;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    if (read_error != 0) {
        record_outcome(record_dir, std::string("unreadable: ") + std::strerror(read_error));
        return 1;
    }
    if (record_dir != nullptr &&
        !write_file(std::string(record_dir) + "/config-" + std::to_string(::getpid()) + ".toml", text, O_TRUNC))
        return 2;

    std::string reason;
    toml::table config;
    try {
        config = toml::parse(text, std::string_view(argv[2]));
        reason = refusal(config);
    } catch (const toml::parse_error& error) {
        std::ostringstream what;
        what << "TOML syntax error: " << error.description() << " at " << error.source().begin;
        reason = what.str();
    }
    if (!reason.empty()) {
        record_outcome(record_dir, "rejected: " + reason);
        write_all(STDERR_FILENO, "error: " + reason + "\n");
        return 1;
    }
    // A stop that comes while the network is being set up is taken once it is.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (plan->tun == Tun::system) sigprocmask(SIG_BLOCK, &stops, nullptr);
    TunDevice device;
    if (plan->tun != Tun::none) {
        device = make_tun_device(plan->tun == Tun::device);
        if (!device.error.empty()) {
            record_outcome(record_dir, "no TUN device: " + device.error);
            write_all(STDERR_FILENO, "Error: cannot create the TUN device: " + device.error + "\n");
            return 1;
        }
    }
    if (plan->tun == Tun::system) {
        write_all(STDOUT_FILENO, "Device " + device.name + " opened\n");
        const zarn::stand_in::NetworkSetup setup = zarn::stand_in::set_up_network(config, device.name);
        for (const std::string& line : setup.lines) write_all(STDOUT_FILENO, line + "\n");
        if (!setup.ok) {
            zarn::stand_in::tear_down_routes();
            record_outcome(record_dir, "network setup failed");
            return 1;
        }
    }
    if (plan->tun != Tun::none) {
        if (!record_file(record_dir, "tun_device", device.name)) return 2;
        if (plan->tun == Tun::device) write_all(STDOUT_FILENO, "TUN device " + device.name + " up\n");
    }
    record_outcome(record_dir, "ok");
    if (const char* said = std::getenv("ZARN_STAND_IN_STDOUT")) write_all(STDOUT_FILENO, said);
    if (const char* said = std::getenv("ZARN_STAND_IN_STDERR")) write_all(STDERR_FILENO, said);

    if (plan->exit_code) {
        sleep_ms(plan->delay_ms);
        return *plan->exit_code;
    }
    if (plan->signal) {
        sleep_ms(plan->delay_ms);
        // A disposition or mask inherited from the parent must not save us.
        std::signal(*plan->signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, *plan->signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        std::raise(*plan->signal);
        return 2;  // not reached: read_plan() takes only signals that end the process
    }
    const char* control = std::getenv("ZARN_STAND_IN_CONTROL");
    if (plan->tun == Tun::system) {
        // The stops stay blocked: they wait in the signalfd, whenever they came.
        const int stop_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
        if (stop_fd < 0) return 2;
        const int stop = serve_device(device.fd, control, record_dir, stop_fd);
        write_all(STDOUT_FILENO, std::string("Stopping on SIG") + sigabbrev_np(stop) + "\n");
        zarn::stand_in::tear_down_routes();
        ::close(device.fd);
        write_all(STDOUT_FILENO, "Tunnel closed\n");
        return 0;
    }
    if (plan->tun == Tun::device) serve_device(device.fd, control, record_dir, -1);
    for (;;) ::pause();  // like the real client: runs until it is stopped
}
