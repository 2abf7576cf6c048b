// zarnctl: one request to zarnd per run, its reply printed as text or indented JSON;
// or, for watch and wait, the status as it changes.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "cli/command_line.hpp"
#include "cli/run_command.hpp"
#include "cli/terminal_json.hpp"
#include "cli/watch_commands.hpp"
#include "core/printable_line.hpp"
#include "core/runtime_options.hpp"
#include "core/send_request.hpp"

namespace {

// The one form in which a text from the daemon reaches the terminal. A server's name
// comes from an access link that anyone can send, and a reply that does not read may
// quote what it held: printed raw, an escape sequence in either would set the window's
// title, clear the screen or write the clipboard. (The indented JSON escapes them instead:
// see terminal_json.hpp.)
std::string shown(std::string_view text) { return zarn::printable_line(text); }

zarn::Error shown(zarn::Error error) {
    error.message = shown(error.message);
    for (std::string& cause : error.causes) cause = shown(cause);
    return error;
}

// Prints the reply; returns the exit status.
int print_response(const zarn::IpcResponse& reply) {
    if (const auto* ok = std::get_if<zarn::response::Ok>(&reply)) {
        std::printf("%s\n", shown(ok->message).c_str());
        return 0;
    }
    if (const auto* error = std::get_if<zarn::response::Error>(&reply)) {
        std::fprintf(stderr, "error: %s\n", shown(error->message).c_str());
        return 1;
    }
    std::printf("%s\n", zarn::cli::terminal_safe_json(zarn::encode_response_indented(reply)).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const zarn::cli::Parsed parsed = zarn::cli::parse_command_line(argc, argv);
    if (parsed.exit_status) return *parsed.exit_status;

    const zarn::RuntimeOptions options =
        zarn::RuntimeOptions::from_env(parsed.args.state_dir, parsed.args.socket, std::nullopt);
    if (parsed.args.watch) return zarn::cli::run_watch(options.socket_path, *parsed.args.watch);
    if (parsed.args.wait) return zarn::cli::run_wait(options.socket_path, *parsed.args.wait);
    const std::optional<zarn::cli::ExcludeAndRun>& run_outside = parsed.args.exclude_and_run;
    // `exclude -- CMD` asks for this very process: CMD takes its place and its PID.
    const zarn::IpcRequest request =
        run_outside ? zarn::request::Exclude{.pid = static_cast<std::uint64_t>(::getpid())} : parsed.args.request;
    zarn::Result<zarn::IpcResponse> reply = zarn::fail("the exchange did not run");
    try {
        reply = zarn::send_request_blocking(options.socket_path, request);
    } catch (const std::exception& error) {
        // Only setting up the event loop throws: the exchange's own failures come back as values.
        std::fputs(zarn::runtime_failure_report("the I/O event loop that carries the request", error.what()).c_str(),
                   stderr);
        return 1;
    }
    if (!reply) {
        std::fputs(zarn::exit_report(shown(std::move(reply.error()))).c_str(), stderr);
        return 1;
    }
    if (!run_outside) return print_response(*reply);
    // Nothing printed on success: what CMD prints is all the output there is. The
    // exchange's socket is closed by now, so CMD inherits no way to the daemon.
    if (std::holds_alternative<zarn::response::Ok>(*reply)) return zarn::cli::exec_command(run_outside->command);
    if (std::holds_alternative<zarn::response::Error>(*reply)) return print_response(*reply);
    const std::string_view type =
        std::visit([](const auto& answer) { return std::remove_cvref_t<decltype(answer)>::type; }, *reply);
    std::fprintf(stderr, "Error: zarnd answered the exclude request with a \"%s\" reply\n", std::string(type).c_str());
    return 1;
}
