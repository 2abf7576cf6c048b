#pragma once
// A real zarnd for benchmarks, and the raw exchange that drives it.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarn::bench {

// One request on a fresh connection; everything that came back before the daemon closed.
inline std::string socket_exchange(const std::filesystem::path& socket_path, std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char chunk[64 * 1024];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
            reply.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply;
}

// zarnd started with explicit paths and `environment`, ready once it answers "status";
// killed at the end. `prefix` (an absolute path first) runs it through another program,
// into a network namespace say.
class RunningDaemon {
public:
    RunningDaemon(const std::filesystem::path& state_dir, std::filesystem::path socket, const std::string& client,
                  char** environment = environ, std::vector<std::string> prefix = {})
        : socket_(std::move(socket)) {
        std::vector<std::string> words = std::move(prefix);
        for (std::string word : {std::string(ZARN_BENCH_ZARND), std::string("--state-dir"), state_dir.string(),
                                 std::string("--socket"), socket_.string(), std::string("--trusttunnel"), client})
            words.push_back(std::move(word));
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environment) != 0)
            throw std::runtime_error("cannot start zarnd");
        for (int tries = 0; tries < 500; ++tries) {
            if (socket_exchange(socket_, "{\"type\":\"status\"}\n").starts_with("{\"type\":\"status\"")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw std::runtime_error("zarnd did not answer");
    }
    ~RunningDaemon() { stop(); }
    RunningDaemon(const RunningDaemon&) = delete;
    RunningDaemon& operator=(const RunningDaemon&) = delete;

    void stop() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::filesystem::path& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace zarn::bench
