#pragma once
// With systemd as the service manager, a process goes outside the VPN in a transient
// scope of its own in zarn-exclude.slice, which systemd makes and keeps: the scope
// outlives a restart of zarnd, and systemd tracks what runs in it. Blocking bus calls.

#include <string>

#include <sys/types.h>

#include "core/error.hpp"

namespace zarn {

inline constexpr const char* exclusion_slice = "zarn-exclude.slice";

// Whether systemd is the service manager here (sd_booted).
bool systemd_manages_this_machine();

// Asks the manager to start scope "zarn-exclude-PID.scope" in the slice with `pid` in it,
// described after `name`; returns once the process is in the slice (two seconds at most).
Result<void> move_into_scope(pid_t pid, const std::string& name);

}  // namespace zarn
