#pragma once
// The daemon's recent journal, as the Logs window shows it.

#include <string>
#include <string_view>
#include <vector>

#include "ui/gateways/outcome.hpp"

namespace zarn::ui {

// `journalctl -u zarnd.service --no-pager -n 120`, found through PATH, run to its end with
// an empty standard input. Its output lines, oldest first, each redacted; when it fails,
// its standard error trimmed; when it cannot start, "journalctl failed: " and the reason.
// The tool is always reaped before this returns.
Outcome<std::vector<std::string>> read_daemon_journal();

// `text` split at line feeds (a carriage return before one is dropped); a last line
// without a line feed counts, and a final line feed starts no empty line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace zarn::ui
