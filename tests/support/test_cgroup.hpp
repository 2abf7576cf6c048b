#pragma once
// A cgroup v2 group of the test's own for zarnd's apps outside the VPN. The cgroup tree is
// the machine's, not a namespace's: the group is named for this process and test alone,
// "zarn-test-<pid>-<n>" at the top of the cgroup2 mount, and removed at the end. The
// daemon makes it when it first moves a process; nothing is made here.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zarn::testing {

class TestCgroup {
public:
    // Where the cgroup2 file system is mounted, read from /proc/self/mountinfo as the daemon
    // reads it; nothing when there is none.
    static std::optional<std::filesystem::path> cgroup2_mount();

    // A new name under `mount`, never used before in this process.
    explicit TestCgroup(const std::filesystem::path& mount);

    const std::string& name() const { return name_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The daemon's setting that puts apps outside the VPN in this group.
    std::string setting() const { return "ZARN_EXCLUSION_GROUP=" + name_; }
    // The processes in the group now (cgroup.procs); none when it does not exist.
    std::vector<pid_t> processes() const;

    // What removal does with processes still in the group.
    enum class Members {
        kill,   // everything in it is this test's: kill it, and whatever moves in meanwhile
        leave,  // the test has ended them all: wait for them to leave, kill nothing
    };
    // Removes the group, waiting a bounded time for it to empty; whether it is gone (also
    // when it was never made).
    bool remove(Members members = Members::kill) const;

private:
    std::string name_;
    std::filesystem::path dir_;
};

}  // namespace zarn::testing
