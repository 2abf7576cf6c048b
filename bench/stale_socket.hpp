#pragma once
// The benchmark servers' socket path: a socket left by a killed run is replaced, but
// anything else there is never touched.

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/core.h>

namespace zarn::bench {

// False (with a message naming `program`) when `path` holds something other than a socket.
inline bool clear_stale_socket(const std::string& path, const char* program) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (fs::is_socket(status)) {
        fs::remove(path, error);  // left behind by a run that was killed
        return true;
    }
    if (fs::exists(status)) {
        fmt::print(stderr, "{}: {} exists and is not a socket; not replacing it\n", program, path);
        return false;
    }
    return true;
}

}  // namespace zarn::bench
