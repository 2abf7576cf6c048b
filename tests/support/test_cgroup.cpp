#include "support/test_cgroup.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace zarn::testing {

namespace fs = std::filesystem;

std::optional<fs::path> TestCgroup::cgroup2_mount() {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // "id parent major:minor root mount-point options ... - fstype source options"
        const std::size_t separator = line.find(" - cgroup2 ");
        if (separator == std::string::npos) continue;
        std::istringstream words(line.substr(0, separator));
        std::string id, parent, device, root, point;
        if (words >> id >> parent >> device >> root >> point) return fs::path(point);
    }
    return std::nullopt;
}

TestCgroup::TestCgroup(const fs::path& mount) {
    static std::atomic<int> made{0};
    name_ = "zarn-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    dir_ = mount / name_;
}

std::vector<pid_t> TestCgroup::processes() const {
    std::vector<pid_t> found;
    std::ifstream procs(dir_ / "cgroup.procs");
    for (long pid = 0; procs >> pid;) found.push_back(static_cast<pid_t>(pid));
    return found;
}

bool TestCgroup::remove(Members members) const {
    // A killed process leaves the group a moment after the signal, and rmdir refuses the
    // group until the last one has: try again until it goes or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (true) {
        if (members == Members::kill)
            for (const pid_t pid : processes()) ::kill(pid, SIGKILL);
        if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return !fs::exists(dir_);
        if (std::chrono::steady_clock::now() >= deadline) return !fs::exists(dir_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zarn::testing
