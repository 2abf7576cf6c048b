// zarn_hostile_clients: local clients that try to make zarnd hold descriptors and memory.
// Opens every connection asked for, prints one READY line with what the daemon did with
// them, then keeps them open until it is killed or --hold seconds pass.
//
//   --idle N       connections that send nothing
//   --endless N    connections that each send a line of 1 MiB - 1 bytes with no line feed
//   --unread N     connections that ask for the server list and never read the reply
//   --list FILE --list-size N   first writes a servers.json of N servers to FILE, so that
//                  the unread replies are megabytes each, and reads the list once whole,
//                  as an ordinary client; with no connections asked for, it ends there
//
// Exit status: 0 once held, 1 when the list is not served, 2 on bad usage or when
// connections cannot be opened.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends all of `bytes`; false once the daemon stops taking them (it dropped the connection).
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_list(const std::string& file, int count) {
    zarn::ServersFile list;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        list.servers.push_back(*zarn::server_from_parts("server-" + n + ".example", "10.20.30.40:443", "user",
                                                        "password-" + n, "2031-01-01", "subscription", "user-id"));
    }
    std::ofstream(file, std::ios::binary) << zarn::encode_servers_file(list);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Local clients that try to make zarnd hold descriptors and memory."};
    std::string socket_path;
    int idle = 0;
    int endless = 0;
    int unread = 0;
    std::string list_file;
    int list_size = 10'000;
    unsigned hold_s = 60;
    app.add_option("--socket", socket_path, "Unix socket of the daemon")->required();
    app.add_option("--idle", idle, "connections that send nothing")->check(CLI::Range(0, 100000));
    app.add_option("--endless", endless, "connections sending 1 MiB with no line feed")->check(CLI::Range(0, 100000));
    app.add_option("--unread", unread, "connections asking for the list, never reading")->check(CLI::Range(0, 100000));
    app.add_option("--list", list_file, "servers.json to write first");
    app.add_option("--list-size", list_size, "servers in that list")->check(CLI::Range(1, 1000000));
    app.add_option("--hold", hold_s, "seconds to hold the connections at most")->check(CLI::Range(1u, 3600u));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (!list_file.empty()) {
        write_list(list_file, list_size);
        const int fd = connect_to(socket_path);
        std::string reply;
        if (fd >= 0 && send_all(fd, "{\"type\":\"servers\"}\n")) {
            char chunk[65536];
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                reply.append(chunk, static_cast<std::size_t>(n));
        }
        if (fd >= 0) ::close(fd);
        if (!reply.starts_with("{\"type\":\"servers\",")) {
            fmt::print(stderr, "zarn_hostile_clients: the list was not served: {}\n", reply.substr(0, 200));
            return 1;
        }
        if (idle + endless + unread == 0) return 0;
    }

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<int> held;
    const auto open_one = [&] {
        const int fd = connect_to(socket_path);
        if (fd < 0) {
            fmt::print(stderr, "zarn_hostile_clients: cannot connect to {}: {}\n", socket_path, std::strerror(errno));
            std::exit(2);
        }
        held.push_back(fd);
        return fd;
    };

    for (int i = 0; i < idle; ++i) open_one();

    const std::string endless_line((1 << 20) - 1, 'a');
    int endless_refused = 0;  // the daemon dropped the connection part way
    for (int i = 0; i < endless; ++i)
        if (!send_all(open_one(), endless_line)) ++endless_refused;

    std::vector<int> readers;
    for (int i = 0; i < unread; ++i) {
        const int fd = open_one();
        if (send_all(fd, "{\"type\":\"servers\"}\n")) readers.push_back(fd);
    }
    // Each reply begun (or the connection dropped): the daemon is done with them all.
    int unread_answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (const int fd : readers) {
        pollfd pfd{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&pfd, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0) ++unread_answered;
    }

    fmt::print("READY idle={} endless={} endless_refused={} unread={} unread_answered={}\n", idle, endless,
               endless_refused, unread, unread_answered);
    std::fflush(stdout);

    // Killed by whoever started it once it has measured; exiting closes everything.
    ::sleep(hold_s);
    return 0;
}
