#include "cli/watch_commands.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "cli/terminal_json.hpp"
#include "core/printable_line.hpp"
#include "core/send_request.hpp"
#include "core/watch_stream.hpp"

namespace zarn::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often a daemon without watch is asked again: a watch prints a change within a
// second, a wait notices its state within a quarter.
constexpr auto watch_poll_interval = std::chrono::seconds(1);
constexpr auto wait_poll_interval = std::chrono::milliseconds(250);
// The status as it is now is judged whatever the timeout, even 0: this long at most is
// given for it to come, as the daemon gives a client for its request.
constexpr auto first_line_bound = std::chrono::seconds(10);

int fail_with(Error error) {
    // A daemon's text reaches the terminal without its controls (see main.cpp).
    error.message = printable_line(error.message);
    for (std::string& cause : error.causes) cause = printable_line(cause);
    std::fputs(exit_report(error).c_str(), stderr);
    return 1;
}

// Each line at once, however stdout is buffered: a pipe's reader acts on every change.
// The line is JSON, its controls escaped for the terminal (see terminal_json.hpp).
void print_line(const std::string& json) {
    const std::string text = terminal_safe_json(json);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Result<ConnectionStatus> ask_status(const std::filesystem::path& socket_path) {
    Result<IpcResponse> reply = send_request_blocking(socket_path, request::Status{});
    if (!reply) return fail(std::move(reply.error()));
    if (auto* status = std::get_if<response::Status>(&*reply)) return std::move(status->status);
    if (auto* error = std::get_if<response::Error>(&*reply)) return fail(std::move(error->message));
    return fail("unexpected response: " + encode_response(*reply));
}

// A daemon without watch: its status once a second, printed when it differs from the
// last one printed, as `zarnctl status` prints it (there is no seq to print).
int poll_for_changes(const std::filesystem::path& socket_path, const WatchCommand& command) {
    std::optional<ConnectionStatus> printed;
    for (;;) {
        Result<ConnectionStatus> status = ask_status(socket_path);
        if (!status) return fail_with(std::move(status.error()));
        if (status != printed) {
            const response::Status reply{.status = *status};
            print_line(command.json_lines ? encode_response(reply) : encode_response_indented(reply));
            printed = std::move(*status);
        }
        std::this_thread::sleep_for(watch_poll_interval);
    }
}

std::string seconds_text(std::chrono::milliseconds timeout) {
    return fmt::format("{:g}", static_cast<double>(timeout.count()) / 1000);
}

int timed_out(const WaitCommand& command, const std::optional<ConnectionStatus>& last) {
    std::string text =
        fmt::format("timed out after {} s waiting for \"{}\"", seconds_text(command.timeout), command.state);
    if (last) text += fmt::format("; the state is \"{}\": {}", last->state, last->message);
    return fail_with(Error{.message = std::move(text), .causes = {}});
}

// A daemon without watch: its status four times a second until the state comes or the time is up.
int poll_until(const std::filesystem::path& socket_path, const WaitCommand& command, Clock::time_point deadline) {
    std::optional<ConnectionStatus> last;
    for (;;) {
        Result<ConnectionStatus> status = ask_status(socket_path);
        if (!status) return fail_with(std::move(status.error()));
        if (status->state == command.state) return 0;
        last = std::move(*status);
        const auto now = Clock::now();
        if (now >= deadline) return timed_out(command, last);
        std::this_thread::sleep_for(std::min<Clock::duration>(wait_poll_interval, deadline - now));
    }
}

}  // namespace

int run_watch(const std::filesystem::path& socket_path, const WatchCommand& command) {
    Result<WatchStream> stream = WatchStream::open(socket_path);
    if (!stream) return fail_with(std::move(stream.error()));
    for (;;) {
        Result<WatchEvent> event = stream->next();
        if (!event) return fail_with(std::move(event.error()));
        if (auto* update = std::get_if<WatchUpdate>(&*event)) {
            print_line(command.json_lines ? encode_watch_update(*update) : encode_watch_update_indented(*update));
        } else if (std::holds_alternative<WatchClosed>(*event)) {
            return 0;
        } else if (std::holds_alternative<WatchUnsupported>(*event)) {
            return poll_for_changes(socket_path, command);
        }
    }
}

int run_wait(const std::filesystem::path& socket_path, const WaitCommand& command) {
    const Clock::time_point deadline = Clock::now() + command.timeout;
    Result<WatchStream> stream = WatchStream::open(socket_path);
    if (!stream) return fail_with(std::move(stream.error()));
    std::optional<ConnectionStatus> last;
    for (;;) {
        Result<WatchEvent> event = stream->next(last ? deadline : std::max(deadline, Clock::now() + first_line_bound));
        if (!event) return fail_with(std::move(event.error()));
        if (auto* update = std::get_if<WatchUpdate>(&*event)) {
            if (update->status.state == command.state) return 0;
            last = std::move(update->status);
        } else if (std::holds_alternative<WatchTimedOut>(*event)) {
            return timed_out(command, last);
        } else if (std::holds_alternative<WatchClosed>(*event)) {
            return fail_with(Error{.message = fmt::format("zarnd stopped before the state was \"{}\"", command.state),
                                   .causes = {}});
        } else {
            return poll_until(socket_path, command, deadline);
        }
    }
}

}  // namespace zarn::cli
