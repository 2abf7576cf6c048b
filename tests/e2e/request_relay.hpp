#pragma once
// A Unix socket in front of a daemon's: each connection is passed on to the daemon byte
// for byte, and the "type" of its first line is recorded, so that a test can count what
// its client asked for. With Watch::refused a "watch" is closed without a reply, as a
// daemon from before the watch stream does; everything else still reaches the real one.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"

namespace zarn::e2e {

class RequestRelay {
public:
    enum class Watch { passed, refused };

    // Listening at once; a failure to set up throws (the rig broke, not the client).
    RequestRelay(std::filesystem::path path, std::filesystem::path daemon_socket, Watch watch = Watch::passed);
    // Ends every connection it passes on, and removes its socket.
    ~RequestRelay();
    RequestRelay(const RequestRelay&) = delete;
    RequestRelay& operator=(const RequestRelay&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // How many connections asked for `type` so far.
    std::size_t count(std::string_view type) const;

private:
    void accept_all();
    void pass_on(UniqueFd client);

    std::filesystem::path path_;
    std::filesystem::path daemon_socket_;
    Watch watch_;
    UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> types_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace zarn::e2e
