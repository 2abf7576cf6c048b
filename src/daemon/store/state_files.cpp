#include "daemon/store/state_files.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "core/write_all.hpp"

namespace zarn {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// "cannot <action> <path>: <reason>", whole in the message.
Error file_failure(std::string_view action, const fs::path& path, int error_number) {
    return Error{fmt::format("cannot {} {}: {}", action, display_path(path),
                             std::error_code(error_number, std::system_category()).message()),
                 {}};
}

}  // namespace

Result<UniqueFd> open_state_dir(const fs::path& state_dir) {
    const std::string where = display_path(state_dir);
    std::error_code error;
    fs::create_directories(state_dir, error);
    if (error) return fail(Error::from_system("cannot create state directory " + where, error));
    UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Error::from_system("cannot open state directory " + where, last_error()));
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0)
        return fail(Error::from_system("cannot open state directory " + where, last_error()));
    if (info.st_uid != ::geteuid())
        return fail(fmt::format("state directory {} belongs to another user (uid {}); it must be owned by uid {}",
                                where, info.st_uid, ::geteuid()));
    if (::fchmod(dir.get(), S_IRWXU) != 0)
        return fail(Error::from_system("cannot restrict state directory " + where, last_error()));
    return dir;
}

Result<UniqueFd> open_existing_dir(const fs::path& state_dir) {
    UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno != ENOENT) return fail(file_failure("open state directory", state_dir, errno));
    return dir;
}

Result<std::optional<std::string>> read_state_file(int dir, const fs::path& state_dir, std::string_view name) {
    const UniqueFd file(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        return fail(file_failure("read", state_dir / name, errno));
    }
    // Read straight into the string, sized by the file; it may still grow meanwhile.
    struct stat info {};
    std::string content(
        ::fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() * 2);
        const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(file_failure("read", state_dir / name, errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return content;
}

Result<void> write_state_file(int dir, const fs::path& state_dir, std::string_view name, std::string_view content,
                              Durability durability) {
    const std::string file_name(name);
    const auto failure = [&](int error_number) { return fail(file_failure("write", state_dir / name, error_number)); };
    // Unlinking takes away a planted link (not its target) or an old file that someone
    // else may hold open; a directory in the way fails here.
    if (::unlinkat(dir, file_name.c_str(), 0) != 0 && errno != ENOENT) return failure(errno);
    // O_EXCL with O_NOFOLLOW: should a link appear in between, the open fails rather
    // than follow it.
    const int fd =
        ::openat(dir, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return failure(errno);

    // The umask may have taken bits from the mode given to open: set it exactly.
    int error_number = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    if (error_number == 0) error_number = write_all(fd, content);
    if (error_number == 0 && durability == Durability::on_disk && ::fdatasync(fd) != 0) error_number = errno;
    // Linux releases the descriptor even when close reports an error, so never retry it.
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (error_number == 0) error_number = close_error;
    if (error_number != 0) {
        // A full disk must not leave half a secret behind.
        ::unlinkat(dir, file_name.c_str(), 0);
        return failure(error_number);
    }
    return {};
}

std::string temporary_name(std::string_view name) { return std::string(name) + ".tmp"; }

Result<void> replace_state_file(int dir, const fs::path& state_dir, std::string_view name, std::string_view content) {
    const std::string temporary = temporary_name(name);
    // The rename must not publish data that is still only in the page cache.
    if (auto written = write_state_file(dir, state_dir, temporary, content, Durability::on_disk); !written)
        return written;
    // A rename replaces a link at `name` itself; it never writes through it.
    if (::renameat(dir, temporary.c_str(), dir, std::string(name).c_str()) != 0) {
        const int error_number = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(file_failure("replace", state_dir / name, error_number));
    }
    return {};
}

bool remove_state_file(int dir, std::string_view name) { return ::unlinkat(dir, std::string(name).c_str(), 0) == 0; }

}  // namespace zarn
