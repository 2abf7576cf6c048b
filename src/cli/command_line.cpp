#include "cli/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/build_settings.hpp"
#include "core/runtime_options.hpp"

namespace zarn::cli {
namespace {

// A server's place in the list, as "servers" shows it, or a process ID. from_chars reads
// decimal digits only and the whole text must be read, so "010" is ten and neither "0x10",
// "+1", "-1", " 1" nor a number past 64 bits slips through as some other number.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return index;
}

// Whether `command` is all that follows the first "--". The program to run must come
// after one, so that its own options ("-c", "--help") are never read as zarnctl's.
bool follows_double_dash(std::span<const char* const> words, const std::vector<std::string>& command) {
    const auto dashes = std::ranges::find_if(words, [](const char* word) { return std::string_view(word) == "--"; });
    if (dashes == words.end()) return false;
    return std::ranges::equal(std::ranges::subrange(dashes + 1, words.end()), command,
                              [](const char* word, const std::string& item) { return item == word; });
}

// A day: longer is surely a typo, and any wait fits a steady clock's range.
constexpr double max_wait_seconds = 86'400;

}  // namespace

Parsed parse_command_line(int argc, const char* const* argv) {
    Parsed parsed;
    Args& args = parsed.args;

    CLI::App app{"ZARN Linux control CLI", "zarnctl"};
    app.require_subcommand(1);
    const CLI::Validator a_path(
        [](const std::string& value) { return path_value_problem(value).value_or(std::string()); }, "PATH");
    app.add_option("--state-dir", args.state_dir, "State directory override")->option_text("STATE_DIR")->check(a_path);
    app.add_option("--socket", args.socket, "Socket path override")->option_text("SOCKET")->check(a_path);
    const std::string version = build_settings::version_line("zarnctl");
    app.set_version_flag("--version", version, "Print the version and exit");

    std::string link;
    // One line each, as the README's table of commands says it.
    auto* import_cmd = app.add_subcommand("import", "Import a tt:// access link");
    import_cmd->add_option("link", link)->required()->option_text("LINK");
    auto* sync_cmd = app.add_subcommand("sync", "Fetch and merge the server catalog");
    auto* servers_cmd = app.add_subcommand("servers", "List the stored servers");
    std::string index_text;
    auto* select_cmd = app.add_subcommand("select", "Make server INDEX the active one");
    select_cmd->add_option("index", index_text)
        ->required()
        ->option_text("INDEX")
        ->check(CLI::Validator(
            [](const std::string& text) {
                return decimal(text) ? std::string() : "'" + text + "' is not a server index (0, 1, 2, ...)";
            },
            "INDEX"));

    std::string mode(to_string(default_connect_mode));
    std::vector<std::string> mode_names;
    for (const ConnectModeName& known : connect_modes) mode_names.emplace_back(known.name);
    ConnectOptions options;
    auto* connect_cmd = app.add_subcommand("connect", "Bring the tunnel up");
    connect_cmd->add_option("--mode", mode, "How the server is chosen")
        ->option_text("MODE")
        ->check(CLI::IsMember(mode_names))
        ->capture_default_str();
    connect_cmd->add_flag("--anti-dpi", options.anti_dpi, "Ask for anti-DPI");
    // On by default, and the flag keeps it on: the CLI always asks for smart routing.
    connect_cmd->add_flag("--smart-routing", options.smart_routing, "Ask for smart routing (always on)");
    connect_cmd->add_option("--protocol", options.protocol, "Transport instead of the server's own")
        ->option_text("PROTOCOL");
    // Both off unless asked for: a script that connects as before gets what it got before.
    connect_cmd->add_flag("--kill-switch", options.kill_switch, "Block traffic outside the tunnel until disconnect");
    connect_cmd->add_flag("--reconnect", options.reconnect, "Start the tunnel client again when it ends by itself");

    auto* disconnect_cmd = app.add_subcommand("disconnect", "Bring the tunnel down");
    auto* status_cmd = app.add_subcommand("status", "The live connection status");
    auto* diagnostics_cmd = app.add_subcommand("diagnostics", "Paths, presence checks and process state");
    WatchCommand watch;
    auto* watch_cmd = app.add_subcommand("watch", "Print the status now and at every change");
    watch_cmd->add_flag("--json-lines", watch.json_lines, "One compact JSON line per change");
    WaitCommand wait;
    double wait_seconds = 30;
    auto* wait_cmd = app.add_subcommand("wait", "Wait until the connection is in STATE");
    wait_cmd->add_option("state", wait.state)
        ->required()
        ->option_text("STATE")
        ->check(CLI::IsMember({"connected", "disconnected", "connecting"}));
    wait_cmd->add_option("--timeout", wait_seconds, "Give up after this long (exit status 1)")
        ->option_text("SECONDS")
        // NaN passes a range's comparisons; neither it nor an infinity is a time to wait.
        ->check(CLI::Validator(
            [](const std::string& text) {
                double seconds = 0;
                return CLI::detail::lexical_cast(text, seconds) && std::isfinite(seconds)
                           ? std::string()
                           : "'" + text + "' is not a number of seconds";
            },
            "SECONDS"))
        ->check(CLI::Range(0.0, max_wait_seconds))
        ->capture_default_str();
    std::string pid_text;
    std::vector<std::string> command;
    auto* exclude_cmd = app.add_subcommand("exclude", "Run CMD outside the VPN, or move process PID there");
    exclude_cmd->add_option("--pid", pid_text, "Move this running process instead")
        ->option_text("PID")
        ->check(CLI::Validator(
            [](const std::string& text) {
                return decimal(text) ? std::string() : "'" + text + "' is not a process ID (decimal digits)";
            },
            "PID"));
    exclude_cmd->add_option("command", command, "The program to run and its arguments, after --")
        ->option_text("CMD [ARGS...]");
    exclude_cmd->footer("Either: zarnctl exclude -- CMD [ARGS...]\n    or: zarnctl exclude --pid PID");
    auto* excluded_cmd = app.add_subcommand("excluded", "List the apps outside the VPN now running");
    auto* help_cmd = app.add_subcommand("help", "This list");

    if (argc <= 1) {
        std::fputs(app.help().c_str(), stderr);
        parsed.exit_status = 2;
        return parsed;
    }
    try {
        const std::span<const char* const> words(argv + 1, static_cast<std::size_t>(argc - 1));
        if (auto empty = empty_path_option(words, {"--state-dir", "--socket"})) throw CLI::ValidationError(*empty);
        app.parse(argc, argv);
        if (exclude_cmd->parsed()) {
            if (!pid_text.empty() && !command.empty())
                throw CLI::ValidationError("exclude takes --pid or a command, not both");
            if (pid_text.empty() && command.empty())
                throw CLI::ValidationError("exclude needs --pid PID, or -- and the command to run");
            if (!command.empty() && !follows_double_dash(words, command))
                throw CLI::ValidationError("the command to run goes after --: zarnctl exclude -- CMD [ARGS...]");
        }
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        parsed.exit_status = 0;
        return parsed;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s\n", version.c_str());
        parsed.exit_status = 0;
        return parsed;
    } catch (const CLI::ParseError& parse_error) {
        // With a required subcommand, CLI11 reports a misspelt one as "a subcommand is
        // required"; name the word it did not know instead. (A refused value leaves words
        // unread too, and says what it is itself.)
        const std::vector<std::string> unknown = app.remaining();
        const bool misspelt = parse_error.get_name() == "RequiredError";
        const std::string message = !misspelt || unknown.empty() || unknown.front().starts_with("-")
                                        ? parse_error.what()
                                        : "unrecognized subcommand '" + unknown.front() + "'";
        std::fprintf(stderr,
                     "error: %s\n\nUsage: zarnctl [--state-dir <STATE_DIR>] [--socket <SOCKET>] <COMMAND>\n"
                     "For more information, try 'zarnctl --help'.\n",
                     message.c_str());
        parsed.exit_status = 2;
        return parsed;
    }

    if (help_cmd->parsed()) {
        // app.help() would describe the selected subcommand, "help" itself.
        std::fputs(app.get_formatter()->make_help(&app, "zarnctl", CLI::AppFormatMode::Normal).c_str(), stdout);
        parsed.exit_status = 0;
    } else if (import_cmd->parsed()) {
        args.request = request::Import{.link = link};
    } else if (sync_cmd->parsed()) {
        args.request = request::SyncCatalog{};
    } else if (servers_cmd->parsed()) {
        args.request = request::Servers{};
    } else if (select_cmd->parsed()) {
        args.request = request::SelectServer{.index = *decimal(index_text)};
    } else if (connect_cmd->parsed()) {
        args.request = request::Connect{.mode = *connect_mode_from_string(mode), .options = options};
    } else if (disconnect_cmd->parsed()) {
        args.request = request::Disconnect{};
    } else if (status_cmd->parsed()) {
        args.request = request::Status{};
    } else if (diagnostics_cmd->parsed()) {
        args.request = request::Diagnostics{};
    } else if (exclude_cmd->parsed() && !command.empty()) {
        args.exclude_and_run = ExcludeAndRun{.command = command};
    } else if (exclude_cmd->parsed()) {
        args.request = request::Exclude{.pid = *decimal(pid_text)};
    } else if (excluded_cmd->parsed()) {
        args.request = request::Excluded{};
    } else if (watch_cmd->parsed()) {
        args.watch = watch;
    } else if (wait_cmd->parsed()) {
        wait.timeout = std::chrono::milliseconds(std::llround(wait_seconds * 1000));
        args.wait = wait;
    }
    return parsed;
}

}  // namespace zarn::cli
