// Stands in for the outside tunnel client in tests: takes `-c PATH`, checks the
// document the way the real client would refuse it, records what it saw, then exits,
// dies by a signal or waits to be killed, as its environment asks. It never opens a
// network connection.
//
//   ZARN_STAND_IN_RECORD_DIR     write config-<pid>.toml and one line to `starts` there
//   ZARN_STAND_IN_TUN=1          once the document is taken, create and bring up a TUN
//                                device the way the real client does on Linux (no name
//                                asked for: the kernel's tun%d), name it in `tun_device`
//                                in the record directory and hold it until the end
//   ZARN_STAND_IN_TUN=system     the same device, then everything the real client sets
//                                up around it with `ip` and `resolvectl` (see
//                                linux_network_setup.hpp); a SIGTERM or SIGINT undoes
//                                it and ends the run with status 0, as for the client
//   ZARN_STAND_IN_EXIT_CODE      exit with this code ...
//   ZARN_STAND_IN_RAISE          ... or die by this signal ...
//   ZARN_STAND_IN_EXIT_AFTER_MS  ... after this many milliseconds (default 0)
//   ZARN_STAND_IN_STDOUT         printed on standard output once the document is taken
//   ZARN_STAND_IN_STDERR         printed on standard error after that
// A refused document is reported on standard error as "error: <reason>", as a client would;
// a TUN device that cannot be made as "Error: cannot create the TUN device: <reason>".
//
// Status 2: wrong command line or environment; status 1: document refused or unreadable.

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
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

// A TUN device with no name asked for, so the kernel names it (tun0, tun1, ...), up
// unless `ip` is to do that. The device lives exactly as long as its descriptor.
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
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    const int saved = errno;
    ::close(control);
    errno = saved;
    if (!up) return failed("bringing it up");
    return device;
}

// Written aside and renamed, so a test that polls for the file never reads half a name.
bool record_tun_device(const char* dir, const std::string& name) {
    if (dir == nullptr) return true;
    const std::string path = std::string(dir) + "/tun_device";
    const std::string aside = path + "." + std::to_string(::getpid());
    return write_file(aside, name, O_TRUNC) && ::rename(aside.c_str(), path.c_str()) == 0;
}

void sleep_ms(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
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
        if (!record_tun_device(record_dir, device.name)) return 2;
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
    if (plan->tun == Tun::system) {
        int stop = 0;
        while (sigwait(&stops, &stop) != 0) {}
        write_all(STDOUT_FILENO, std::string("Stopping on SIG") + sigabbrev_np(stop) + "\n");
        zarn::stand_in::tear_down_routes();
        ::close(device.fd);
        write_all(STDOUT_FILENO, "Tunnel closed\n");
        return 0;
    }
    for (;;) ::pause();  // like the real client: runs until it is stopped
}
