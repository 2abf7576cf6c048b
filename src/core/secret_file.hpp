#pragma once
// Files that hold credentials: readable and writable by their owner alone.

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace zarn {

enum class Durability {
    handed_over,  // every byte handed to the file
    on_disk,      // and flushed to the disk, for a file that is renamed into place next
};

// Writes `content` to `path`, created or truncated, with mode 0600 set before any byte
// is written. Returns only after every byte has been handed to the file (and flushed,
// when asked). Blocking: the daemon runs it on its blocking pool.
Result<void> write_secret_file(const std::filesystem::path& path, std::string_view content,
                               Durability durability = Durability::handed_over);

}  // namespace zarn
