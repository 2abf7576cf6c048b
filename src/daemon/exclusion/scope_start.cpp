/*
 * Has systemd put a running process into a scope under exclusion_slice, then waits until the
 * kernel shows it there. move_into_scope sends the request by way of ask_manager and start_scope,
 * and polls cgroup_of afterwards, because a good reply means the job was queued, not that the
 * process has moved.
 */
#include "daemon/exclusion/scope_start.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "daemon/manager_bus.hpp"

namespace zarn {
namespace {

// The kernel's view of where `pid` is now: its cgroup v2 line.
std::string cgroup_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/cgroup", pid));
    std::string line;
    while (std::getline(in, line)) {
        // A line "0::/user.slice/a.scope" gives "/user.slice/a.scope".
        if (line.starts_with("0::")) return line.substr(3);
    }
    // Also reached when the file cannot be opened, as for a process that has ended;
    // move_into_scope reads the empty string that way.
    return {};
}

Result<void> start_scope(sd_bus* bus, pid_t pid, const std::string& name) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "StartTransientUnit");
    if (r < 0) return fail(fmt::format("StartTransientUnit: {}", std::strerror(-r)));
    // Owns the message from here on, so that the early returns below release it.
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(raw, &sd_bus_message_unref);
    const std::string unit = fmt::format("zarn-exclude-{}.scope", pid);
    const std::string description = fmt::format("{} outside the VPN", name);
    const auto pid_value = static_cast<std::uint32_t>(pid);
    // Mode "fail" refuses the job rather than replace a conflicting one already queued. The first
    // append that fails skips the rest, and r keeps its error.
    r = sd_bus_message_append(raw, "ss", unit.c_str(), "fail");
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(sv)");
    // "au" takes a count, here 1, then that many 32-bit values; varargs convert nothing, hence the
    // cast above.
    if (r >= 0) r = sd_bus_message_append(raw, "(sv)", "PIDs", "au", 1, pid_value);
    if (r >= 0) r = sd_bus_message_append(raw, "(sv)", "Slice", "s", exclusion_slice);
    if (r >= 0) r = sd_bus_message_append(raw, "(sv)", "Description", "s", description.c_str());
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_message_append(raw, "a(sa(sv))", 0);
    if (r < 0) return fail(fmt::format("StartTransientUnit: {}", std::strerror(-r)));
    sd_bus_error error{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, raw, manager_answer_bound_usec, &error, &reply);
    // Copied now, because sd_bus_error_free releases the message text.
    const std::string why = error.message != nullptr ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (r < 0) return fail(fmt::format("StartTransientUnit {}: {}", unit, why));
    return {};
}

}  // namespace

bool systemd_manages_this_machine() { return sd_booted() > 0; }

Result<void> move_into_scope(pid_t pid, const std::string& name) {
    const std::function<Result<bool>(sd_bus*)> ask = [&](sd_bus* bus) -> Result<bool> {
        if (Result<void> started = start_scope(bus, pid, name); !started) return fail(started.error());
        return true;
    };
    if (Result<bool> asked = ask_manager<bool>("systemd did not start a scope outside the VPN", ask); !asked)
        return fail(asked.error());
    // The job moves the process after the call returns.
    const std::string slice = std::string("/") + exclusion_slice + "/";
    // 100 looks, 20 ms apart, make the two seconds; the first comes without a wait.
    for (int tries = 0; tries < 100; ++tries) {
        const std::string now = cgroup_of(pid);
        if (now.empty()) return fail(fmt::format("no process {}", pid));
        // The slashes at both ends make it match a whole path component:
        // "/zarn-exclude.slice/x.scope" does, "/my-zarn-exclude.slice/x.scope" does not.
        if (now.find(slice) != std::string::npos) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail(fmt::format("process {} did not reach {} within 2 s", pid, exclusion_slice));
}

}  // namespace zarn
