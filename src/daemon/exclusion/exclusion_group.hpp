#pragma once
// The cgroup v2 group of processes outside the VPN: where it is, and moving a process
// into it without systemd (with systemd, scope_start asks the manager to). Never
// cgroup v1: its net_cls controller is gone from current systems. Blocking file work.

#include <filesystem>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/firewall/exclusion_rules.hpp"

namespace zarn {

inline constexpr std::string_view no_cgroup2 =
    "apps outside the VPN need cgroup v2, and no cgroup2 file system is mounted";

// Where the cgroup2 file system is mounted (/sys/fs/cgroup, or /sys/fs/cgroup/unified on
// a hybrid host), from a mountinfo file; fails with no_cgroup2.
Result<std::filesystem::path> cgroup2_mount(const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// The group's directory: systemd's slice (zarn-exclude.slice sits in zarn.slice), or
// `name` at the top of the mount.
std::filesystem::path group_directory(const std::filesystem::path& mount, bool systemd, std::string_view name);

// The group as nft names it: its path below /sys/fs/cgroup, and the depths it may have
// (the one seen here, and deeper, for a cgroup namespace that hides the levels above).
Result<ExclusionGroup> nft_group(const std::filesystem::path& directory, const std::filesystem::path& mount);

// Writes `pid` into the group's cgroup.procs, making the group first when it is not there.
Result<void> move_into_directory(const std::filesystem::path& directory, pid_t pid);

// The processes in the group and the groups below it, with their names and owners; a
// process that ends while it is read is left out.
std::vector<ExcludedApp> processes_in(const std::filesystem::path& directory,
                                      const std::filesystem::path& proc = "/proc");

// The directory's inode, which nft stores for the group when its rule loads; 0 when the
// group is not there.
std::uint64_t group_inode(const std::filesystem::path& directory);

}  // namespace zarn
