#pragma once
// What `zarnctl exclude -- CMD` becomes once the daemon has moved it outside the VPN.

#include <string>
#include <vector>

namespace zarn::cli {

// Replaces this process with `command` (looked up in PATH, this environment, this user):
// the PID, and so the cgroup, stay. Returns only when that fails, with the status a shell
// gives: 127 when the program is not there, 126 when it cannot be run; the report is on
// standard error.
int exec_command(const std::vector<std::string>& command);

}  // namespace zarn::cli
