#include "daemon/exclusion/exclusion.hpp"

#include <climits>

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "daemon/exclusion/exclusion_group.hpp"
#include "daemon/exclusion/process_facts.hpp"
#include "daemon/exclusion/scope_start.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;

std::string no_process(std::uint64_t pid) { return fmt::format("no process {}", pid); }

// Whether the process a pidfd pins has ended (its number may then be another's).
bool ended(const UniqueFd& pidfd) {
    pollfd entry{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) != 0;
}

// What the reply adds about the sockets the process had before it moved: a socket
// keeps the group it was made in, so those stay in the tunnel.
std::string sockets_note(std::optional<int> count) {
    if (!count) return "; any Internet sockets it had open stay in the tunnel until it is restarted";
    if (*count == 0) return {};
    if (*count == 1) return "; the Internet socket it had open stays in the tunnel until it is restarted";
    return fmt::format("; the {} Internet sockets it had open stay in the tunnel until it is restarted", *count);
}

}  // namespace

Exclusion::Exclusion(ExclusionSettings settings, std::string owner, pid_t daemon_pid, bool systemd)
    : settings_(std::move(settings)), daemon_pid_(daemon_pid), systemd_(systemd), table_(std::move(owner)) {}

Result<Exclusion::Place> Exclusion::place() const {
    Result<fs::path> mount = cgroup2_mount();
    if (!mount) return fail(mount.error());
    return Place{.mount = *mount, .directory = group_directory(*mount, systemd_, settings_.group_name)};
}

std::optional<std::string> Exclusion::unavailable() const {
    if (!settings_.enabled) return std::string(exclusion_switched_off);
    if (Result<Place> found = place(); !found) return found.error().message;
    return std::nullopt;
}

Result<void> Exclusion::rules_for(const Place& place) {
    const std::uint64_t inode = group_inode(place.directory);
    if (inode != 0 && inode == loaded_inode_ && table_.in_place()) return {};
    Result<ExclusionGroup> group = nft_group(place.directory, place.mount);
    if (!group) return fail(group.error());
    if (Result<void> applied = table_.apply(*group); !applied) return applied;
    loaded_inode_ = inode;
    return {};
}

Result<std::string> Exclusion::exclude(pid_t pid, Caller caller) {
    if (!settings_.enabled) return fail(std::string(exclusion_switched_off));
    Result<Place> where = place();
    if (!where) return fail(where.error());
    // A number is only meaningful in the caller's PID namespace: one sent from inside a
    // container would name another process here.
    if (caller.pid > 0) {
        Result<ProcessFacts> asker = read_process(caller.pid);
        if (asker && asker->pid_namespaces > 1)
            return fail(
                "a process number sent from inside a container names another process here: ask from the "
                "machine itself");
    }
    // Pinned first: while it runs, its number cannot pass to another process between the
    // owner's check and the move.
    UniqueFd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    if (!pidfd) return fail(no_process(static_cast<std::uint64_t>(pid)));
    Result<ProcessFacts> facts = read_process(pid);
    if (!facts || ended(pidfd)) return fail(no_process(static_cast<std::uint64_t>(pid)));
    if (!caller.is_root() && !facts->owned_by(caller.uid))
        return fail(
            fmt::format("process {} is not yours: only root may move another user's process outside the VPN", pid));
    if (pid == daemon_pid_) return fail(fmt::format("process {} is zarnd itself, which stays where it is", pid));

    std::lock_guard hold(moving_);
    const std::string inside = "/" + where->directory.lexically_relative(where->mount).string();
    const bool already = facts->cgroup == inside || facts->cgroup.starts_with(inside + "/");
    if (!already) {
        Result<void> moved = systemd_ ? move_into_scope(pid, facts->name) : move_into_directory(where->directory, pid);
        if (!moved)
            return fail(Error{.message = fmt::format("cannot move process {} outside the VPN", pid),
                              .causes = {moved.error().one_line()}});
    }
    if (Result<void> rules = rules_for(*where); !rules)
        return fail(Error{.message = fmt::format("process {} is in the group, but its traffic still goes into the "
                                                 "tunnel: the rules could not be put in place",
                                                 pid),
                          .causes = {rules.error().one_line()}});
    if (already) return fmt::format("process {} ({}) is outside the VPN already", pid, facts->name);
    return fmt::format("process {} ({}) is outside the VPN, and so is every process it starts{}", pid, facts->name,
                       sockets_note(inet_socket_count(pid)));
}

std::vector<ExcludedApp> Exclusion::list(Caller caller) const {
    Result<Place> where = place();
    if (!where) return {};
    std::vector<ExcludedApp> apps = processes_in(where->directory);
    if (!caller.is_root())
        std::erase_if(apps, [&](const ExcludedApp& app) { return app.uid != static_cast<std::uint64_t>(caller.uid); });
    return apps;
}

Result<void> Exclusion::start_up() {
    std::lock_guard hold(moving_);
    Result<Place> where = settings_.enabled ? place() : fail("off");
    if (where && !processes_in(where->directory).empty()) return rules_for(*where);
    // As the kill switch's leftover: a machine where nft cannot be asked has none of ours.
    (void)table_.remove_leftover();
    return {};
}

Result<void> Exclusion::shut_down() {
    std::lock_guard hold(moving_);
    if (!table_.in_place()) return {};
    loaded_inode_ = 0;
    return table_.remove();
}

Result<bool> Exclusion::restore_if_changed() {
    std::lock_guard hold(moving_);
    // Nothing in place: nothing to look at, at any change of anyone's firewall.
    if (!table_.in_place()) return false;
    // A group that is gone (systemd drops an empty slice) has nothing to send outside:
    // its rules go rather than fail to load again at every change.
    if (Result<Place> where = place(); where && group_inode(where->directory) == 0) {
        loaded_inode_ = 0;
        if (Result<void> removed = table_.remove(); !removed) return fail(removed.error());
        return false;
    }
    return table_.restore_if_changed();
}

}  // namespace zarn
