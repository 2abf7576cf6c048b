// zarnctl: one request to zarnd per run, its reply printed as text or indented JSON.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/command_line.hpp"
#include "core/runtime_options.hpp"
#include "core/send_request.hpp"

namespace {

// Prints the reply; returns the exit status.
int print_response(const zarn::IpcResponse& reply) {
    if (const auto* ok = std::get_if<zarn::response::Ok>(&reply)) {
        std::printf("%s\n", ok->message.c_str());
        return 0;
    }
    if (const auto* error = std::get_if<zarn::response::Error>(&reply)) {
        std::fprintf(stderr, "error: %s\n", error->message.c_str());
        return 1;
    }
    std::printf("%s\n", zarn::encode_response_indented(reply).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const zarn::cli::Parsed parsed = zarn::cli::parse_command_line(argc, argv);
    if (parsed.exit_status) return *parsed.exit_status;

    const zarn::RuntimeOptions options =
        zarn::RuntimeOptions::from_env(parsed.args.state_dir, parsed.args.socket, std::nullopt);
    zarn::Result<zarn::IpcResponse> reply = zarn::fail("the exchange did not run");
    try {
        reply = zarn::send_request_blocking(options.socket_path, parsed.args.request);
    } catch (const std::exception& error) {
        // Only setting up the event loop throws: the exchange's own failures come back as values.
        std::fputs(zarn::runtime_failure_report("the I/O event loop that carries the request", error.what()).c_str(),
                   stderr);
        return 1;
    }
    if (!reply) {
        std::fputs(zarn::exit_report(reply.error()).c_str(), stderr);
        return 1;
    }
    return print_response(*reply);
}
