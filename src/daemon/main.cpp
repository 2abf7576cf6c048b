// zarnd: the ZARN Linux daemon. Owns the server list, the tunnel client and the live
// status, and answers requests on its local socket until it is stopped from outside.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/build_settings.hpp"
#include "core/environment.hpp"
#include "core/runtime_options.hpp"
#include "core/send_request.hpp"
#include "core/text.hpp"
#include "daemon/async/blocking.hpp"
#include "daemon/catalog/catalog_settings.hpp"
#include "daemon/daemon_startup.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/event_log.hpp"
#include "daemon/exclusion/exclusion_guard.hpp"
#include "daemon/firewall/connect_intent.hpp"
#include "daemon/firewall/kill_switch.hpp"
#include "daemon/socket/descriptor_limit.hpp"
#include "daemon/socket/listener.hpp"
#include "daemon/socket/socket_limits.hpp"
#include "daemon/socket/socket_server.hpp"
#include "daemon/system_state.hpp"
#include "daemon/tunnel/connection_manager.hpp"
#include "daemon/tunnel/protection.hpp"
#include "daemon/tunnel/recovery.hpp"
#include "daemon/tunnel/table_guard.hpp"

namespace {

// What run_daemon() builds that throws when the system refuses it: asio's event loop and
// signal set, the threads that run the loop, and the pool's threads for blocking file calls.
constexpr std::string_view daemon_runtime =
    "the I/O event loop with its signal handling, its worker threads and its file-work threads";

struct Args {
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> socket;
    std::optional<std::filesystem::path> trusttunnel;
    bool event_log = false;
    bool unblock = false;
    bool block_at_boot = false;
};

// How long a stop waits for watchers to take their last line.
constexpr auto watchers_last_line_bound = std::chrono::seconds(2);
// A stopped client's supervisor ends once the client's output is read, which is cut
// after half a second: this is well past that.
constexpr auto supervisors_end_bound = std::chrono::seconds(2);

// Whether a stop on `signal` keeps the kill switch's rules and the user's wish for the
// next start. SIGUSR1 is the unit's restart signal (every package upgrade restarts it):
// yes. SIGTERM from systemd is a shutdown or reboot when the machine is stopping (yes),
// else someone stopping the service (no); when systemd cannot say, the rules stay if
// there are any (fail closed). Any other stop, and any run outside systemd, lifts them.
bool keeps_protection(int signal, const zarn::DaemonState& state) {
    if (signal == SIGUSR1) return true;
    if (signal != SIGTERM || !zarn::under_service_manager()) return false;
    zarn::Result<std::string> system = zarn::system_state();
    if (system) {
        state.events->info(fmt::format("the machine is \"{}\"", *system));
        return *system == "stopping";
    }
    const bool blocking = state.kill_switch->in_place().has_value();
    state.events->warning(
        fmt::format("{}; {}", system.error().one_line(),
                    blocking ? "the kill switch's rules stay, as if for a shutdown" : "stopping as asked"));
    return blocking;
}

// The tunnel comes down first, so that its last status is every watcher's last line.
asio::awaitable<void> stop_serving(zarn::DaemonState state, int signal) {
    auto asking = zarn::run_blocking(
        *state.blocking, [signal, state]() -> zarn::Result<bool> { return keeps_protection(signal, state); });
    const zarn::Result<bool> answer = co_await std::move(asking);
    const bool keep = answer && *answer;
    if (keep) state.events->info("the kill switch's rules and the last connect stay for the next start");
    auto tunnel_down = keep ? zarn::stop_tunnel_for_restart(state) : zarn::stop_tunnel_for_good(state);
    co_await std::move(tunnel_down);
    // Apps outside the VPN stay outside through a restart; a stop takes their rules out
    // (they stay in their group, and the next start puts the rules back for them).
    if (!keep) {
        auto excluded_down = zarn::run_blocking(*state.blocking, [state] { return state.exclusion->shut_down(); });
        const zarn::Result<void> down = co_await std::move(excluded_down);
        if (!down) state.events->warning("apps outside the VPN: " + down.error().one_line());
    }
    // The stopped client's supervisor still reads the rest of its output: one left waiting
    // when the loop ends would never finish.
    auto supervised = state.supervisors->none_running(supervisors_end_bound);
    co_await std::move(supervised);
    auto watchers_ended = state.status->feed().close_and_drain(watchers_last_line_bound);
    co_await std::move(watchers_ended);
}

zarn::Result<void> run_daemon(const Args& args) {
    // Whatever umask we were started with, nothing we create is writable by others
    // (directories 0755; secrets and the socket set their own, narrower modes).
    ::umask(S_IWGRP | S_IWOTH);
    const zarn::RuntimeOptions options = zarn::RuntimeOptions::from_env(args.state_dir, args.socket, args.trusttunnel);
    auto catalog = zarn::CatalogSettings::from_env();
    if (!catalog) return zarn::fail(catalog.error());
    // Checked before anything is created, so a bad setting leaves no socket behind.
    auto limits = zarn::SocketLimits::from_env();
    if (!limits) return zarn::fail(limits.error());

    auto state_dir = zarn::open_state_dir(options.state_dir);
    if (!state_dir) return zarn::fail(state_dir.error());
    const auto instance_lock = zarn::lock_state_dir(state_dir->get(), options.state_dir);
    if (!instance_lock) return zarn::fail(instance_lock.error());
    if (auto cleaned = zarn::clean_up_earlier_run(state_dir->get(), options.state_dir); !cleaned)
        return zarn::fail(cleaned.error());

    asio::io_context io;
    // Before the socket listens: a signal from then on is queued for the handler below
    // rather than ending the daemon the default way.
    asio::signal_set stop_signals(io, SIGTERM, SIGINT, SIGUSR1);
    const auto events = args.event_log ? zarn::EventLog::to_standard_error() : zarn::EventLog::off();
    const zarn::DaemonState state = zarn::DaemonState::create(options, std::move(*catalog), events);
    // Before the socket listens: a kill switch the user left on is in force again, and
    // the first status anyone reads says so.
    if (zarn::SavedWish wish = zarn::restore_protection(state); wish.connect || wish.damage) {
        asio::co_spawn(io, zarn::resume_protection(state, std::move(wish)), asio::detached);
        io.poll();     // nothing else is queued yet: it runs to its end, or to its first wait
        io.restart();  // a loop that ran out of work must be told to run again
    }
    // Another program's flush or change of the firewall is undone while the rules are wished.
    asio::co_spawn(io, zarn::keep_table_in_place(state), asio::detached);
    // Apps still outside the VPN from before a restart keep their rules.
    if (zarn::Result<void> outside = state.exclusion->start_up(); !outside)
        events->warning("apps outside the VPN: " + outside.error().one_line());
    asio::co_spawn(io, zarn::keep_exclusion_in_place(state), asio::detached);
    auto acceptor = zarn::open_listener(io.get_executor(), options.socket_path);
    if (!acceptor) return zarn::fail(acceptor.error());

    zarn::Result<void> outcome;
    asio::co_spawn(io, zarn::accept_loop(*acceptor, state, *limits),
                   [&](std::exception_ptr thrown, zarn::Result<void> result) {
                       outcome = zarn::spawned_result(thrown, std::move(result));
                       io.stop();
                   });

    // SIGTERM or SIGINT: the tunnel comes down as on "disconnect", the socket goes, and
    // the daemon ends with status 0; SIGUSR1 (a restart), and SIGTERM when the machine
    // shuts down, stop the client but keep the kill switch and the wish. A second signal
    // meanwhile ends it at once; the next start then stops the client and removes what
    // is left.
    stop_signals.async_wait([&](const std::error_code& error, int first) {
        if (error) return;
        ::sd_notify(0, "STOPPING=1");
        events->info(fmt::format("stopping on SIG{}", ::sigabbrev_np(first)));
        stop_signals.async_wait([&](const std::error_code& again, int signal) {
            if (again) return;
            zarn::remove_state_file(state_dir->get(), zarn::config_file_name);
            ::unlink(options.socket_path.c_str());
            std::_Exit(128 + signal);
        });
        state.catalog_syncer->shut_down();  // a pending sync fails now, not after its download
        asio::co_spawn(io, stop_serving(state, first), [&](std::exception_ptr) {
            ::unlink(options.socket_path.c_str());
            events->info("stopped");
            io.stop();
        });
    });

    events->info(fmt::format("zarnd {} started: state directory {}, socket {}, tunnel client {}",
                             zarn::build_settings::version, zarn::display_path(options.state_dir),
                             zarn::display_path(options.socket_path), zarn::display_path(options.trusttunnel_client)));
    for (const std::string& refused : state.tunnel_checks->refused) events->warning(refused);
    if (!state.tunnel_checks->enabled) events->info("the traffic and DNS checks are off (ZARN_TUNNEL_CHECK=off)");
    if (const auto off = state.exclusion->unavailable()) events->info(*off);
    // The socket listens: the service manager may start whatever needs us.
    ::sd_notify(0, "READY=1");

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    threads.clear();  // joins; io.stop() has ended every run()
    // A file-work task that finished just as the loop stopped may still be handing its
    // result to the loop: its thread ends before the loop is destroyed.
    state.blocking->stop();
    state.blocking->join();
    // Joins the download thread before the event loop it reports to is gone.
    state.catalog_syncer->shut_down();
    events->flush(zarn::EventLog::final_wait);
    return outcome;
}

// Where the packaged service keeps its state (its unit's --state-dir), and so its saved
// wish for the kill switch.
constexpr const char* service_state_dir = "/var/lib/zarn";

// How long --unblock waits for a daemon's answer: one that hangs is not waited for.
constexpr auto unblock_answer_bound = std::chrono::seconds(5);

// The running daemon's answer to a disconnect; an error when none came in time.
zarn::Result<zarn::IpcResponse> disconnect_running_daemon(const std::filesystem::path& socket_path) {
    zarn::Result<zarn::IpcResponse> answer = zarn::fail(fmt::format(
        "zarnd did not answer at {} within {} s", zarn::display_path(socket_path), unblock_answer_bound.count()));
    asio::io_context io;
    asio::co_spawn(io, zarn::send_request(socket_path, zarn::request::Disconnect{}),
                   [&](std::exception_ptr thrown, zarn::Result<zarn::IpcResponse> result) {
                       if (!thrown) answer = std::move(result);
                   });
    io.run_for(unblock_answer_bound);
    return answer;
}

// Whether the answer says the daemon's rules are gone; else why not.
zarn::Result<void> lifted_by_daemon(const zarn::Result<zarn::IpcResponse>& answer) {
    if (!answer) return zarn::fail(answer.error());
    if (const auto* status = std::get_if<zarn::response::Status>(&*answer)) {
        if (status->status.kill_switch == zarn::kill_switch_states::off) return {};
        return zarn::fail(fmt::format("zarnd says its kill switch is still \"{}\"", status->status.kill_switch));
    }
    if (const auto* error = std::get_if<zarn::response::Error>(&*answer))
        return zarn::fail("zarnd refused the disconnect: " + error->message);
    return zarn::fail("zarnd answered the disconnect with " + zarn::encode_response(*answer));
}

// The state directories whose saved wish goes: the one given, and for root who named
// none, the service's too. That is the daemon `sudo zarnd --unblock` is run against, and
// a wish left there would block again at the service's next start.
std::vector<std::filesystem::path> wish_dirs(const Args& args, const zarn::RuntimeOptions& options) {
    std::vector<std::filesystem::path> dirs{options.state_dir};
    const bool named = args.state_dir || zarn::process_environment(zarn::state_dir_variable);
    if (::geteuid() == 0 && !named && options.state_dir != service_state_dir) dirs.emplace_back(service_state_dir);
    return dirs;
}

// zarnd --unblock: lifts the kill switch for a user whose machine stays blocked. A
// daemon that runs hears it as a disconnect first, so that its status and recovery
// agree; then the saved wish that would put the rules back at the next start goes, and
// the table with it, whether a daemon answered or not. Removing a table takes root: for
// anyone else only a daemon that answers can lift its rules.
zarn::Result<void> unblock(const Args& args) {
    const zarn::RuntimeOptions options = zarn::RuntimeOptions::from_env(args.state_dir, args.socket, args.trusttunnel);
    const zarn::Result<void> by_daemon = lifted_by_daemon(disconnect_running_daemon(options.socket_path));
    if (by_daemon)
        std::printf("zarnd: the daemon at %s lifted its kill switch's rules\n",
                    zarn::display_path(options.socket_path).c_str());
    if (::geteuid() != 0) {
        if (!by_daemon)
            return zarn::fail(zarn::Error{.message =
                                              "the kill switch's rules could not be removed: only root can remove "
                                              "a table left by a daemon that is gone (sudo zarnd --unblock)",
                                          .causes = {by_daemon.error().one_line()}});
        std::puts("zarnd: only root can remove a table left by a daemon that is gone: sudo zarnd --unblock");
    } else {
        for (const std::filesystem::path& dir : wish_dirs(args, options))
            if (zarn::forget_intent(dir))
                std::printf("zarnd: removed the kill switch's saved wish %s: the next start no longer blocks\n",
                            zarn::display_path(dir / zarn::connect_intent_name).c_str());
        zarn::KillSwitch kill_switch(options.state_dir.string());
        if (auto lifted = kill_switch.lift(); !lifted) return zarn::fail(lifted.error());
    }
    std::puts("zarnd: the kill switch is off: traffic may leave outside the tunnel again");
    return {};
}

// zarnd --block-at-boot, from the boot unit that runs before the network comes up: the
// rules the saved wish asks for go in, so that nothing leaves outside the tunnel
// between the network's start and zarnd's. A machine whose user never asked for the
// kill switch is never blocked. zarnd, when it starts, keeps the rules and connects.
zarn::Result<void> block_at_boot(const Args& args) {
    const zarn::RuntimeOptions options = zarn::RuntimeOptions::from_env(args.state_dir, args.socket, args.trusttunnel);
    const zarn::SavedWish wish = zarn::read_saved_wish(options.state_dir);
    const std::optional<zarn::FirewallPlan> plan = wish.plan();
    if (!plan) {
        std::puts("zarnd: the last connect did not ask for the kill switch: nothing to block");
        return {};
    }
    zarn::KillSwitch kill_switch(options.state_dir.string());
    if (auto applied = kill_switch.apply(*plan); !applied) return zarn::fail(applied.error());
    if (wish.damage)
        std::printf(
            "zarnd: the saved connection cannot be read (%s): blocking all traffic but loopback, DHCP and "
            "neighbour discovery\n",
            wish.damage->c_str());
    else
        std::printf("zarnd: blocking all traffic but the tunnel to \"%s\", as the last connect asked\n",
                    wish.connect->server_name.c_str());
    return {};
}

// A large server list is read, listed and written whole, in buffers of megabytes. By
// default each such buffer is a fresh mapping, returned when freed, and every request
// pays the page faults again on every thread's arena: most of a big "servers" reply.
// One arena, and freed memory kept for the next request, bound the memory by the size
// of the largest list handled while making repeated requests several times faster.
// The daemon's threads mostly wait, so they hardly contend for the one arena.
void keep_freed_memory() {
    constexpr int keep_bytes = 64 << 20;
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, keep_bytes);
    ::mallopt(M_TRIM_THRESHOLD, keep_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // A client that hangs up before its reply must fail our write, not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    keep_freed_memory();
    zarn::raise_descriptor_limit();
    // Before any thread exists: the HTTPS library sets itself up once per process.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fputs("Error: cannot initialise the HTTPS client\n", stderr);
        return 1;
    }

    Args args;
    CLI::App app{"ZARN Linux daemon", "zarnd"};
    const CLI::Validator a_path(
        [](const std::string& value) { return zarn::path_value_problem(value).value_or(std::string()); }, "PATH");
    app.add_option("--state-dir", args.state_dir, "State directory override")->option_text("STATE_DIR")->check(a_path);
    app.add_option("--socket", args.socket, "Socket path override")->option_text("SOCKET")->check(a_path);
    app.add_option("--trusttunnel", args.trusttunnel, "TrustTunnel client path override")
        ->option_text("TRUSTTUNNEL")
        ->check(a_path);
    app.add_flag("--event-log", args.event_log, "Write one line per event to standard error");
    auto* unblock_flag = app.add_flag("--unblock", args.unblock, "Remove the kill switch's firewall rules and exit");
    app.add_flag("--block-at-boot", args.block_at_boot,
                 "Put the kill switch's rules in place if the last connect asked for them, and exit")
        ->excludes(unblock_flag);
    const std::string version = zarn::build_settings::version_line("zarnd");
    app.set_version_flag("--version", version, "Print the version and exit");
    try {
        const std::span<const char* const> words(argv + 1, static_cast<std::size_t>(argc - 1));
        if (auto empty = zarn::empty_path_option(words, {"--state-dir", "--socket", "--trusttunnel"}))
            throw CLI::ValidationError(*empty);
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s\n", version.c_str());
        return 0;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "error: %s\n\n%s", error.what(), app.help().c_str());
        return 2;
    }

    try {
        auto outcome = args.unblock ? unblock(args) : args.block_at_boot ? block_at_boot(args) : run_daemon(args);
        if (!outcome) {
            std::fputs(zarn::exit_report(outcome.error()).c_str(), stderr);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fputs(zarn::runtime_failure_report(daemon_runtime, error.what()).c_str(), stderr);
        return 1;
    }
    return 0;
}
