#pragma once
// A fresh directory for one test, removed with everything in it at the end.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace zarn::testing {

class TempDir {
public:
    enum class Place {
        // The system's temporary directory: $TMPDIR when set, else /tmp.
        system,
        // /tmp itself, whatever $TMPDIR says, for tests that keep Unix sockets inside:
        // a socket's path must fit in the 108 bytes of its address.
        short_path,
    };

    // Made by mkdtemp: new, owned by us, mode 0700.
    explicit TempDir(Place place = Place::system) {
        const std::filesystem::path base =
            place == Place::short_path ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
        std::string pattern = (base / "zarn-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace zarn::testing
