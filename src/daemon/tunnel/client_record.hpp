#pragma once
// The record of the running tunnel client, kept in the state directory while it runs.
// Should the daemon die without stopping the client (SIGKILL, a crash), the next run
// reads the record and stops that client, but only if the PID still names the very
// process that was started: same start time, same executable. A process that merely
// got the same PID later is never signalled.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.hpp"

namespace zarn {

inline constexpr const char* client_record_name = "tunnel_client.pid";

// What tells one process apart from any later one with the same PID.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot, from /proc/PID/stat
    std::string executable;        // /proc/PID/exe

    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a live process from /proc; nothing when it is gone or unreadable.
std::optional<ProcessIdentity> identify_process(pid_t pid);

// "PID\nSTART_TIME\nEXECUTABLE\n": the executable last, as it may hold any byte but NUL.
std::string encode_process_identity(const ProcessIdentity& identity);
std::optional<ProcessIdentity> parse_process_identity(std::string_view text);

// Reads the record in `dir`, stops (SIGKILL) the process it names if that process still
// runs as the same identity, waits up to `wait` for it to end, and removes the record.
// Returns the PID that was stopped, if any. Blocking. `state_dir` is the path of `dir`.
Result<std::optional<pid_t>> stop_recorded_client(int dir, const std::filesystem::path& state_dir,
                                                  std::chrono::milliseconds wait);

}  // namespace zarn
