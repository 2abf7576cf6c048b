#pragma once
// zarnctl's command line: global options before one subcommand, mapped to one request.

#include <filesystem>
#include <optional>

#include "core/protocol.hpp"

namespace zarn::cli {

struct Args {
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> socket;
    IpcRequest request;
};

struct Parsed {
    Args args;
    // Set when the run ends here: 0 after help, 2 after a usage error (already printed).
    std::optional<int> exit_status;
};

Parsed parse_command_line(int argc, const char* const* argv);

}  // namespace zarn::cli
