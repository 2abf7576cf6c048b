/*
 * Reduces a process to a PID, start time and executable path, stores these as three lines of text,
 * and later kills the process if all three still match. The same /proc reader serves both for
 * writing the record and for checking it, so like is compared with like. Stopping runs in a fixed
 * order: read, parse, compare, signal, wait, and only then remove the record. Nothing is kept in
 * memory between calls.
 */
#include "daemon/tunnel/client_record.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "daemon/store/state_files.hpp"
#include "daemon/tunnel/pidfd.hpp"

namespace zarn {
namespace {

template <typename Number>
std::optional<Number> number_from(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x" stops at the x and is refused, as are an empty
    // text, a leading space and a value too large for the type.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Field 22 of /proc/PID/stat. The command name before it is in parentheses and may
// itself hold spaces and parentheses, so counting starts after the last ')'.
std::optional<std::uint64_t> start_time_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid), std::ios::binary);
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = stat.rfind(')');
    // A process that is gone leaves the stream unopened and the text empty, which ends here.
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // After the name come field 3 (state) onwards; field 22 is the 20th of those.
    for (int field = 3; field <= 22; ++field) {
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        // Tested before the missing-space check below, so field 22 may also be the last one in the
        // text.
        if (field == 22) return number_from<std::uint64_t>(value);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::string> executable_of(pid_t pid) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
    // readlink cuts a long path without an error and adds no NUL, so a result that fills the
    // buffer may be incomplete and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

// Waits until the process behind `pidfd` has ended (a pidfd turns readable then).
bool wait_for_end(int pidfd, std::chrono::milliseconds wait) {
    pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
    int ready = 0;
    do ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

std::optional<ProcessIdentity> identify_process(pid_t pid) {
    const auto start_time = start_time_of(pid);
    auto executable = executable_of(pid);
    if (!start_time || !executable) return std::nullopt;
    return ProcessIdentity{.pid = pid, .start_time = *start_time, .executable = std::move(*executable)};
}

std::string encode_process_identity(const ProcessIdentity& identity) {
    return fmt::format("{}\n{}\n{}\n", identity.pid, identity.start_time, identity.executable);
}

std::optional<ProcessIdentity> parse_process_identity(std::string_view text) {
    const auto first = text.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('\n', first + 1);
    if (second == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
    const auto pid = number_from<pid_t>(text.substr(0, first));
    const auto start_time = number_from<std::uint64_t>(text.substr(first + 1, second - first - 1));
    // The length leaves out the final newline: in "7\n50\n/a\n" second is 4 and the size 8, so 2
    // characters from index 5 give "/a". With only two newlines the length wraps round, but the
    // start is then the end of the text and the result is empty, refused below.
    const std::string_view executable = text.substr(second + 1, text.size() - second - 2);
    if (!pid || *pid <= 0 || !start_time || executable.empty()) return std::nullopt;
    return ProcessIdentity{.pid = *pid, .start_time = *start_time, .executable = std::string(executable)};
}

Result<std::optional<pid_t>> stop_recorded_client(int dir, const std::filesystem::path& state_dir,
                                                  std::chrono::milliseconds wait) {
    auto text = read_state_file(dir, state_dir, client_record_name);
    if (!text) return fail(Error{"cannot read the record of the tunnel client", {text.error().message}});
    if (!*text) return std::nullopt;
    const std::optional<ProcessIdentity> recorded = parse_process_identity(**text);

    std::optional<pid_t> stopped;
    if (recorded) {
        // The pidfd pins one process first; only then is it compared with the record, so
        // the signal reaches what was compared or, if that ended meanwhile, nothing.
        const UniqueFd pidfd(pidfd_open(recorded->pid));
        // A process that has gone yields an empty identity, which never equals the parsed record,
        // so no signal is sent.
        if (pidfd && identify_process(recorded->pid) == recorded && pidfd_send_signal(pidfd.get(), SIGKILL) == 0) {
            // Returning here keeps the record, so a later call can try again.
            if (!wait_for_end(pidfd.get(), wait))
                return fail(fmt::format("the tunnel client left running by an earlier run (pid {}) did not stop",
                                        recorded->pid));
            stopped = recorded->pid;
        }
    }
    // Also reached when the record did not parse or no longer matches: a stale one is dropped
    // without being reported as a stop.
    remove_state_file(dir, client_record_name);
    return stopped;
}

}  // namespace zarn
