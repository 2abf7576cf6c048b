// zarn_blocking_server: the daemon's socket framing on plain threads and blocking calls,
// with no event loop at all. Each thread accepts a connection, reads up to the first line
// feed, writes a fixed status line and closes, then accepts the next. It is the floor
// that zarnd's per-connection cost is compared against.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "stale_socket.hpp"

namespace {

// Same cap as the daemon puts on a request line.
constexpr std::size_t request_limit = (std::size_t{1} << 20) + 1;
constexpr std::string_view reply =
    "{\"type\":\"status\",\"state\":\"disconnected\",\"active_server\":null,\"mode\":null,"
    "\"trusted\":false,\"protection_score\":0,\"message\":\"Protection stopped\",\"updated_at\":1765800000}\n";

void serve(int fd) {
    char buffer[4096];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;  // the end of the stream ends the line too
        total += static_cast<std::size_t>(n);
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) break;
        if (total >= request_limit) return;
    }
    std::string_view rest = reply;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void accept_loop(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            ::close(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        return;  // shut down (EINVAL) or broken
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Blocking-threads server with zarnd's socket framing, answering a fixed status line."};
    std::string socket_path;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("--socket", socket_path, "Unix socket to listen on")->required();
    app.add_option("--threads", threads, "threads accepting and serving")->check(CLI::Range(1u, 1024u));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help is not an error
    }

    if (!zarn::bench::clear_stale_socket(socket_path, "zarn_blocking_server")) return 1;
    namespace fs = std::filesystem;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        fmt::print(stderr, "zarn_blocking_server: socket path too long: {}\n", socket_path);
        return 1;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        fmt::print(stderr, "zarn_blocking_server: {}: {}\n", socket_path, std::strerror(errno));
        return 1;
    }

    // Only this thread takes SIGINT and SIGTERM; the workers inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back(accept_loop, listener);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    ::shutdown(listener, SHUT_RDWR);  // wakes every thread blocked in accept
    for (auto& worker : workers) worker.join();
    ::close(listener);
    std::error_code ignored;
    fs::remove(socket_path, ignored);
    return 0;
}
