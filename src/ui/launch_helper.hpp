#pragma once
// The last step of a launch outside the VPN, run by zarn_ui itself in place of the GUI.
//
// The GUI starts `zarnctl exclude -- zarn_ui --exec-with-saved-stderr -- COMMAND...` with
// zarnctl's standard error on a pipe it reads, so a refusal reaches the window, and its
// own standard error saved as descriptor 3. zarnctl execs this step once the daemon took
// the process; the step says so on the pipe, puts the saved standard error back and execs
// the command. The command so never writes into a pipe that ends with the GUI, and the
// GUI knows at the pipe's end whether zarnctl refused or the command started.

#include <string_view>

namespace zarn::ui {

inline constexpr std::string_view exec_with_saved_stderr_flag = "--exec-with-saved-stderr";
// Where the GUI's standard error waits in the launched process.
inline constexpr int saved_stderr_fd = 3;
// Written on the pipe once zarnctl has handed over: zarnctl never writes a NUL. What
// follows it is why the command did not start.
inline constexpr char handed_over_mark = '\0';

// Runs `command` (argv[0] found in PATH) as described above; returns only if that fails,
// with the exit status to end with after saying why on the pipe.
int exec_with_saved_stderr(char** command);

}  // namespace zarn::ui
