#pragma once
// Outside commands run to their end by tests and stand-ins (`ip`, `nft`, `resolvectl`):
// found where an administrator's shell would find them, their output captured, and
// stopped when they hang.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

// The absolute path of a system tool (`ip`, `nft`), looked for in PATH and the sbin
// folders; nothing when it is not installed.
std::optional<std::string> system_tool(std::string_view name);

struct CommandResult {
    int status = -1;  // exit status; -1 when ended by a signal or stopped at the deadline
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) to its end with `input` on its standard input, capturing
// its output; stopped with SIGKILL after 20 seconds.
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace zarn::testing
