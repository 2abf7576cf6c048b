#pragma once
// Replacing a file that holds credentials so that a crash, a kill or a full disk at any
// moment leaves either the old content or the new one, never a mix or a truncation.

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace zarn {

// Writes `content` to "<path>.tmp" (mode 0600), flushes it to the disk, then renames it
// over `path`. Blocking. Callers must not run two replacements of one path at a time.
Result<void> replace_secret_file(const std::filesystem::path& path, std::string_view content);

}  // namespace zarn
