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

}  // namespace zarn
