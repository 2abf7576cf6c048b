/*
 * Turns the command's words into the null-terminated pointer array execvp needs; whatever follows
 * that call runs only when it failed.
 */
#include "cli/run_command.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <unistd.h>

#include "core/error.hpp"
#include "core/printable_line.hpp"

namespace zarn::cli {

int exec_command(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv.front(), argv.data());
    // Saved at once, because building and printing the report may overwrite errno before the exit
    // status is chosen from it.
    const int error = errno;
    const Error report = Error::from_system("cannot run " + printable_line(command.front()),
                                            std::error_code(error, std::generic_category()));
    std::fputs(exit_report(report).c_str(), stderr);
    return error == ENOENT || error == ENOTDIR ? 127 : 126;
}

}  // namespace zarn::cli
