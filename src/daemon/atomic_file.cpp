#include "atomic_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "secret_file.hpp"

namespace zarn {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The rename must not publish data that is still only in the page cache.
Result<void> flush_to_disk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::system(last_error()));
    const bool synced = ::fdatasync(fd) == 0;
    const std::error_code sync_error = last_error();
    ::close(fd);
    if (!synced) return fail(Error::system(sync_error));
    return {};
}

}  // namespace

Result<void> replace_secret_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    if (auto written = write_secret_file(temporary, content); !written) return written;
    if (auto flushed = flush_to_disk(temporary); !flushed) return flushed;
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(Error::system(last_error()));
    return {};
}

}  // namespace zarn
