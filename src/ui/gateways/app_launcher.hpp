#pragma once
// Apps outside the VPN, started from the GUI: the command the user typed, split into
// words as a shell would read them (but never run by one), handed to
// `zarnctl exclude -- ...` as the user the GUI runs as.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/gateways/outcome.hpp"

namespace zarn::ui {

// `text` split into words by wordexp(3): quotes, backslashes, $VARIABLES, ~ and globs as
// in a shell, command substitution refused. An error says what in the text was refused.
Outcome<std::vector<std::string>> command_words(std::string_view text);

// zarnctl in the folder of the program now running (an installed pair, a build tree),
// else "zarnctl" for PATH to find.
std::string zarnctl_program();

// The outcome of a launch: what the log says of the started command, or why it did not start.
using LaunchReport = std::function<void(Outcome<std::string>)>;

// Starts `zarnctl --socket SOCKET exclude -- ...words` (through zarn_ui's last step,
// launch_helper.hpp) and returns at once. `report` is called once, from another thread,
// when zarnctl has refused or the command has started. The process is reaped whenever
// it ends; it is in a process group of its own, with default signal handling.
void launch_outside_vpn(const std::vector<std::string>& words, const std::filesystem::path& socket,
                        LaunchReport report);

}  // namespace zarn::ui
