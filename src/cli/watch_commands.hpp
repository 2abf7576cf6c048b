#pragma once
// zarnctl watch and zarnctl wait: following the daemon's status as it changes, over one
// watch connection, or by asking now and then when the daemon does not offer one.

#include <filesystem>

#include "cli/command_line.hpp"

namespace zarn::cli {

// Prints each status line as it comes; 0 when the daemon ends the stream, 1 on a failure.
int run_watch(const std::filesystem::path& socket_path, const WatchCommand& command);

// 0 once the state is the one asked for; 1 on the timeout (the last state on standard
// error) or a failure.
int run_wait(const std::filesystem::path& socket_path, const WaitCommand& command);

}  // namespace zarn::cli
