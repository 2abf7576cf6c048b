#pragma once
// What /proc tells of a process that a request names: its owner, its command name, its
// group, and whether it holds Internet sockets. Blocking file reads.

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "core/error.hpp"

namespace zarn {

struct ProcessFacts {
    uid_t real_uid = 0;
    uid_t effective_uid = 0;
    uid_t saved_uid = 0;
    std::string name;  // the kernel's command name
    // Its cgroup v2 path, from the root the reader sees ("/zarn-exclude"); empty when none.
    std::string cgroup;
    // How many PID namespaces, from the reader's down, give it a number: more than one
    // for a process in a container, whose numbers are not the reader's.
    int pid_namespaces = 1;

    // Whether `uid` owns it whole: a set-user-ID program a user started is not theirs.
    bool owned_by(uid_t uid) const { return real_uid == uid && effective_uid == uid && saved_uid == uid; }
};

// Fails with "no process N" when it is not there (or hidden from us).
Result<ProcessFacts> read_process(pid_t pid, const std::filesystem::path& proc = "/proc");

// How many sockets the process holds now that may carry Internet traffic: all but its
// local (Unix) and netlink ones. Nothing when its descriptors cannot be read (another
// user's, with the service's narrowed capabilities).
std::optional<int> inet_socket_count(pid_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace zarn
