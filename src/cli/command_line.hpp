#pragma once
// zarnctl's command line: global options before one subcommand, mapped to one request.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol.hpp"

namespace zarn::cli {

// `zarnctl watch`: every status line until the daemon closes the stream.
struct WatchCommand {
    bool json_lines = false;  // one compact line per change instead of indented JSON
};

// `zarnctl wait STATE`: until the state is STATE, for `timeout` at most.
struct WaitCommand {
    std::string state;
    std::chrono::milliseconds timeout{30'000};
};

// `zarnctl exclude -- CMD ARGS...`: this process outside the VPN, then CMD in its place,
// so CMD and everything it starts are outside from their first instruction.
struct ExcludeAndRun {
    std::vector<std::string> command;  // CMD and its arguments, never empty
};

struct Args {
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> socket;
    IpcRequest request;  // what a one-shot command sends
    std::optional<WatchCommand> watch;
    std::optional<WaitCommand> wait;
    std::optional<ExcludeAndRun> exclude_and_run;
};

struct Parsed {
    Args args;
    // Set when the run ends here: 0 after help, 2 after a usage error (already printed).
    std::optional<int> exit_status;
};

Parsed parse_command_line(int argc, const char* const* argv);

}  // namespace zarn::cli
