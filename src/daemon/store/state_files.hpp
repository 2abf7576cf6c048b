#pragma once
// The daemon's files in its state directory (servers.json, config.toml, the record of
// the running tunnel client, the instance lock). The daemon runs as root and the files
// hold credentials, so every file is reached relative to a descriptor of the directory
// and never through a symbolic link: a link planted at any of these names is replaced
// or refused, and its target is never written. A file that holds a secret is created
// fresh with mode 0600, and a failed write leaves no part of it behind.
//
// A failure names its file, with the system's reason in the message itself ("cannot
// read /x/servers.json: Is a directory"): a request's error reply carries only that.
// `state_dir` is the path of `dir`, for those messages only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace zarn {

enum class Durability {
    handed_over,  // every byte handed to the file
    on_disk,      // and flushed to the disk, for a file that is renamed into place next
};

// Creates `state_dir` with its missing parents, opens it, refuses it when another user
// owns it (a root daemon must not keep credentials where someone else can reach them)
// and sets it to 0700 (owner only), whether it was just created or not.
Result<UniqueFd> open_state_dir(const std::filesystem::path& state_dir);

// Opens `state_dir` as it is, creating nothing; an empty descriptor when it does not exist.
// Fails with "cannot open state directory <path>: <reason>".
Result<UniqueFd> open_existing_dir(const std::filesystem::path& state_dir);

// The whole file `name` in `dir`, or nothing when it does not exist. A symbolic link
// there is an error, not followed: "cannot read <path>: <reason>".
Result<std::optional<std::string>> read_state_file(int dir, const std::filesystem::path& state_dir,
                                                   std::string_view name);

// Writes `content` to a fresh file `name` in `dir` with mode 0600: whatever was there
// (an old file or a link) is removed first, and on failure the new file is removed
// again. Fails with "cannot write <path>: <reason>".
Result<void> write_state_file(int dir, const std::filesystem::path& state_dir, std::string_view name,
                              std::string_view content, Durability durability = Durability::handed_over);

// Replaces `name` atomically: writes "<name>.tmp" as above, flushed to the disk, then
// renames it over `name`. A crash or a full disk leaves the old content or the new one.
// Callers must not run two replacements of one name at a time. Fails as the write of
// "<name>.tmp" does, or with "cannot replace <path>: <reason>" when the rename fails.
Result<void> replace_state_file(int dir, const std::filesystem::path& state_dir, std::string_view name,
                                std::string_view content);

// Removes `name` (a file or a link, never what a link points to); a missing one is fine.
// Whether there was one to remove.
bool remove_state_file(int dir, std::string_view name);

// The temporary name replace_state_file() writes first.
std::string temporary_name(std::string_view name);

}  // namespace zarn
