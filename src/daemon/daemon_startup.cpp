/*
 * Takes the state directory's lock and clears up after an earlier run. The lock has to be taken
 * before the clean-up: without it, the client stopped and the files removed could belong to a
 * daemon that is still running.
 */
#include "daemon/daemon_startup.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "core/runtime_options.hpp"
#include "core/text.hpp"
#include "daemon/tunnel/client_record.hpp"

namespace zarn {

// A killed process ends at once; only one stuck in the kernel takes longer.
constexpr std::chrono::seconds earlier_client_stop_limit{5};

Result<UniqueFd> lock_state_dir(int dir, const std::filesystem::path& state_dir) {
    const std::string lock_path = display_path(state_dir / instance_lock_name);
    // O_NOFOLLOW refuses a symbolic link in the lock's place. The file's mere existence means
    // nothing; the flock on it counts, and the kernel drops that when the holder dies.
    UniqueFd lock(::openat(dir, instance_lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!lock)
        return fail(Error::from_system("cannot open the instance lock " + lock_path,
                                       std::error_code(errno, std::system_category())));
    int locked = 0;
    // LOCK_NB makes a held lock fail at once instead of waiting; only a call broken off by a
    // signal is tried again.
    do locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK)
            return fail("another zarnd is already running with state directory " + display_path(state_dir));
        return fail(Error::from_system("cannot take the instance lock " + lock_path,
                                       std::error_code(errno, std::system_category())));
    }
    return lock;
}

Result<void> clean_up_earlier_run(int dir, const std::filesystem::path& state_dir) {
    // Comes first, and a failure returns here with the files below still in place.
    if (auto stopped = stop_recorded_client(dir, state_dir, earlier_client_stop_limit); !stopped)
        return fail(stopped.error());
    remove_state_file(dir, config_file_name);
    remove_state_file(dir, temporary_name(servers_file_name));
    return {};
}

}  // namespace zarn
