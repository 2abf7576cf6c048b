/*
 * Locates the cgroup2 mount, derives the group's directory and its nft form from it, moves a
 * process in and reads back what the group holds. The functions share no state: the mount goes
 * into group_directory, and the directory that returns goes into the others. Steps that can refuse
 * answer with a Result, while processes_in and group_inode report a missing group as an empty list
 * or 0.
 */
#include "daemon/exclusion/exclusion_group.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "daemon/exclusion/process_facts.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// nft resolves the path of `socket cgroupv2` below this directory.
const fs::path nft_cgroup_root = "/sys/fs/cgroup";

// Depths looked at beyond the one seen: enough for a container inside a service's
// scope inside a slice.
constexpr int hidden_levels = 4;

// Below the group, systemd's scopes; nothing is nested deeper than this.
constexpr int deepest = 3;

std::string unescape_mount_path(const std::string& text) {
    // mountinfo writes space, tab, newline and backslash as \ooo.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "/mnt/my\040disk" becomes "/mnt/my disk": octal 040 is 32, a space. A backslash without
        // three octal digits after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void collect(const fs::path& directory, int depth, const fs::path& proc, std::vector<ExcludedApp>& apps) {
    std::ifstream procs(directory / "cgroup.procs");
    std::string line;
    while (std::getline(procs, line)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
        // strtol gives 0 for a line that is no number, and 0 names no process here.
        if (pid <= 0) continue;
        Result<ProcessFacts> facts = read_process(pid, proc);
        if (!facts) continue;
        apps.push_back(
            ExcludedApp{.pid = static_cast<std::uint64_t>(pid), .name = facts->name, .uid = facts->real_uid});
    }
    // The group itself is depth 0, so directories at depth 3 still have their processes read, but
    // nothing below them is entered.
    if (depth >= deepest) return;
    std::error_code error;
    // When the directory cannot be opened the iterator is already at its end, so a missing group
    // adds nothing.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        if (entry.is_directory(error) && !entry.is_symlink(error)) collect(entry.path(), depth + 1, proc, apps);
    }
}

}  // namespace

Result<fs::path> cgroup2_mount(const fs::path& mountinfo) {
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        const std::size_t separator = line.find(" - ");
        // The number of optional fields varies, so the file system type can only be found by its
        // place after the separator. Spaces inside a mount point are escaped, so they cannot
        // imitate it.
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string fstype;
        after >> fstype;
        if (fstype != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string id, parent, device, root, point;
        // The mount point is the fifth field. The first cgroup2 line that has it decides, and
        // later mounts are not looked at.
        if (before >> id >> parent >> device >> root >> point) return fs::path(unescape_mount_path(point));
    }
    return fail(std::string(no_cgroup2));
}

fs::path group_directory(const fs::path& mount, bool systemd, std::string_view name) {
    // The configured name plays no part under systemd.
    if (systemd) return mount / "zarn.slice" / "zarn-exclude.slice";
    // The name must be relative: joining an absolute path would replace the mount.
    // ExclusionSettings::from refuses names with a slash.
    return mount / std::string(name);
}

Result<ExclusionGroup> nft_group(const fs::path& directory, const fs::path& mount) {
    const fs::path below_root = directory.lexically_relative(nft_cgroup_root);
    const fs::path below_mount = directory.lexically_relative(mount);
    // A relative path that begins with ".." leaves its base, and an empty one means that no
    // relative path exists.
    if (below_root.empty() || below_root.begin()->string() == ".." || below_mount.empty() ||
        below_mount.begin()->string() == "..")
        return fail(fmt::format("the cgroup2 file system is mounted at {}, outside {}, where nft looks for groups",
                                mount.string(), nft_cgroup_root.string()));
    // The depth counts from the mount, while the path counts from nft's root. With the mount at
    // /sys/fs/cgroup/unified, the path is "unified/zarn.slice/zarn-exclude.slice" but the depth
    // seen is 2, so levels become 2 to 6.
    const int seen = static_cast<int>(std::distance(below_mount.begin(), below_mount.end()));
    ExclusionGroup group{.path = below_root.string(), .levels = {}};
    for (int level = seen; level <= seen + hidden_levels; ++level) group.levels.push_back(level);
    return group;
}

Result<void> move_into_directory(const fs::path& directory, pid_t pid) {
    // A group left by an earlier move is used again, so EEXIST is no failure.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(Error::from_system(fmt::format("cannot make the group {}", directory.string()),
                                       std::error_code(errno, std::generic_category())));
    const fs::path procs = directory / "cgroup.procs";
    UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return fail(Error::from_system(fmt::format("cannot open {}", procs.string()),
                                       std::error_code(errno, std::generic_category())));
    const std::string text = std::to_string(pid);
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return fail(Error::from_system(fmt::format("cannot move process {} into {}", pid, directory.string()),
                                       std::error_code(errno, std::generic_category())));
    return {};
}

std::vector<ExcludedApp> processes_in(const fs::path& directory, const fs::path& proc) {
    std::vector<ExcludedApp> apps;
    collect(directory, 0, proc, apps);
    // The walk yields processes directory by directory; sorting gives callers one order by pid,
    // whichever scope holds them.
    std::sort(apps.begin(), apps.end(), [](const ExcludedApp& a, const ExcludedApp& b) { return a.pid < b.pid; });
    return apps;
}

// Exclusion compares this with the inode its rules were loaded for: a different number makes
// rules_for load them again, and 0 makes restore_if_changed remove them. Any failure of stat
// counts as 0, as does a path that is no directory.
std::uint64_t group_inode(const fs::path& directory) {
    struct stat seen {};
    if (::stat(directory.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return 0;
    return seen.st_ino;
}

}  // namespace zarn
