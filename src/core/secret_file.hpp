#pragma once
// Files that hold credentials: readable and writable by their owner alone.

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace zarn {

// Writes `content` to `path`, created or truncated, with mode 0600 set before any byte
// is written. Returns only after every byte has been handed to the file. Blocking: the
// daemon runs it on its blocking pool.
Result<void> write_secret_file(const std::filesystem::path& path, std::string_view content);

}  // namespace zarn
