#pragma once
// Running the nftables command, the one way the daemon changes the firewall: the
// ruleset goes in on its standard input, as one transaction. The library behind the
// command is not linked (its licence is not ours); the command is its public face.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarn {

struct CommandOutput {
    int exit_code = 0;  // -1 when a signal ended it
    std::string out;
    std::string err;
};

// The error of a kill switch on a machine without the command.
inline constexpr std::string_view nft_missing =
    "the kill switch needs the nft command: install the nftables package (apt install nftables)";

// Runs `nft` (looked up in PATH) with `args`, `input` on its standard input, and
// returns what it printed and how it ended. Fails when it cannot be started, or runs
// past `limit` (it is killed then). Blocks: call it from the file-work pool.
Result<CommandOutput> run_nft(const std::vector<std::string>& args, std::string_view input,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether table inet `table` is there with the comment `comment` (a daemon's own mark):
// false when it is absent or another's.
Result<bool> has_table_with_comment(std::string_view table, std::string_view comment);

// The same for another of the network's commands (`ip`); `missing` is the error when it
// is not installed.
Result<CommandOutput> run_tool(const std::string& program, std::string_view missing,
                               const std::vector<std::string>& args, std::string_view input,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zarn
