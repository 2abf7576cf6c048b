#include "secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zarn {
namespace {

// The system's own text is the message: it is what a client is shown when a save or a
// connect fails, and callers know which file they were writing.
Error system_failure(int error_number) { return Error::system(std::error_code(error_number, std::system_category())); }

// Every byte or the first error; a write that takes nothing would loop forever.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

Result<void> write_secret_file(const std::filesystem::path& path, std::string_view content,
                               Durability durability) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return fail(system_failure(errno));

    // The mode given to open applies to a new file only and passes through the umask:
    // an existing file keeps its old mode, so set it on the descriptor either way.
    int error_number = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    if (error_number == 0) error_number = write_all(fd, content);
    if (error_number == 0 && durability == Durability::on_disk && ::fdatasync(fd) != 0) error_number = errno;
    // Linux releases the descriptor even when close reports an error, so never retry it.
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (error_number == 0) error_number = close_error;
    if (error_number != 0) return fail(system_failure(error_number));
    return {};
}

}  // namespace zarn
