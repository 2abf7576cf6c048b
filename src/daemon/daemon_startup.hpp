#pragma once
// What the daemon does with its state directory before it serves anyone: it takes the
// directory for itself alone, and it clears what an earlier run that died without
// stopping (SIGKILL, a crash, a power cut) left behind.

#include <filesystem>

#include "core/error.hpp"
#include "daemon/store/state_files.hpp"

namespace zarn {

inline constexpr const char* instance_lock_name = "zarnd.lock";

// Takes the instance lock in `dir` (an flock on "zarnd.lock"), held while the returned
// descriptor is open. Fails when another daemon holds it.
Result<UniqueFd> lock_state_dir(int dir, const std::filesystem::path& state_dir);

// Stops a tunnel client that an earlier run started and that still runs, and removes
// a leftover config.toml (it holds a password) and any half-written temporary file.
// `state_dir` is the path of `dir`.
Result<void> clean_up_earlier_run(int dir, const std::filesystem::path& state_dir);

}  // namespace zarn
