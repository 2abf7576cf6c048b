#include "ui/state/app.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "core/clock.hpp"
#include "core/log_redaction.hpp"
#include "core/text.hpp"
#include "ui/gateways/app_launcher.hpp"
#include "ui/state/display_names.hpp"
#include "ui/state/expiry.hpp"

namespace zarn::ui {

ConnectMode route_mode_from_text(std::string_view text) {
    if (text == "Stable") return ConnectMode::stable;
    if (text == "Secure") return ConnectMode::secure;
    if (text == "Manual") return ConnectMode::manual;
    return ConnectMode::fastest;
}

std::string_view route_mode_text(ConnectMode mode) {
    switch (mode) {
        case ConnectMode::fastest: return "Fastest";
        case ConnectMode::stable: return "Stable";
        case ConnectMode::secure: return "Secure";
        case ConnectMode::manual: return "Manual";
    }
    return "Fastest";
}

struct ZarnUiApp::Refreshed {
    Outcome<ConnectionStatus> status;
    Outcome<ServerList> servers;
    Outcome<Diagnostics> diagnostics;
};

ZarnUiApp::ZarnUiApp(std::function<void()> wake, std::shared_ptr<ZarnController> controller_, SettingsSaver save)
    : controller(std::move(controller_)),
      inbox_(std::make_shared<ResultInbox>(std::move(wake))),
      save_(std::move(save)),
      watch_(controller->socket_path(), [this, inbox = inbox_](StatusWatch::Report report) {
          inbox->deliver([this, report = std::move(report)]() mutable { apply_watch(std::move(report)); });
      }) {
    const std::filesystem::path file = settings_path();
    // A failed save leaves the settings in memory; the next one writes them.
    if (!save_) save_ = [file](const UiSettings& record) { (void)record.save(file); };
    settings = UiSettings::load(file, autostart_entry_path());
    ensure_referral_code(settings);
    save_settings();
    logs.emplace_back("ZARN UI started");
    protocol = settings.protocol;
    smart_routing = settings.smart_routing;
    route_mode = route_mode_from_text(settings.route_mode);
    // Auto-connect waits for the first status: only a daemon that says "disconnected"
    // is asked to connect.
    auto_connect_pending_ = settings.auto_connect;
    refresh_all();
}

ZarnUiApp::~ZarnUiApp() { inbox_->stop_waking(); }

void ZarnUiApp::save_settings() {
    // A home on a slow or network disk must not freeze the window for a save.
    settings_lane_.post([save = save_, record = settings] { save(record); });
}

void ZarnUiApp::on_daemon(std::function<ResultInbox::Applier(ZarnController&)> work) {
    daemon_lane_.post(
        [work = std::move(work), controller = controller, inbox = inbox_] { inbox->deliver(work(*controller)); });
}

ZarnUiApp::Refreshed ZarnUiApp::fetch_all(ZarnController& controller) {
    Refreshed refreshed{controller.status(), controller.servers(), controller.diagnostics()};
    return refreshed;
}

void ZarnUiApp::apply_status(Outcome<ConnectionStatus> outcome) {
    if (!outcome) return set_error(outcome.error());
    status = std::move(*outcome);
    // A fresh status answers a refresh's failure, not an action's: the refresh that runs
    // every two seconds, and after every command, must not wipe the reason off the screen.
    if (!error_from_action_) error.reset();
}

void ZarnUiApp::apply_requested_status(Outcome<ConnectionStatus> outcome) {
    // A reply may be older than the last watch line (the change came between the request
    // and this frame), and no later line would put it right: while the watch is up, its
    // lines alone are the status.
    if (!watching_) apply_status(std::move(outcome));
}

void ZarnUiApp::apply_servers(Outcome<ServerList> outcome) {
    servers_stale_ = !outcome;
    if (!outcome) return set_error(outcome.error());
    active_index = outcome->active_index;
    servers = std::move(outcome->servers);
}

void ZarnUiApp::apply_diagnostics(Outcome<Diagnostics> outcome) {
    if (!outcome) return set_error(outcome.error());
    diagnostics = std::move(*outcome);
}

void ZarnUiApp::apply(Refreshed refreshed) {
    apply_requested_status(std::move(refreshed.status));
    apply_servers(std::move(refreshed.servers));
    apply_diagnostics(std::move(refreshed.diagnostics));
    refresh_public_ip();
}

void ZarnUiApp::tick() {
    for (auto& applier : inbox_->take_all()) applier();
    // Strictly more than 2 s since the last one ended, and never two at once.
    if (poll_running_ || (last_poll && Clock::now() - *last_poll <= poll_interval)) return;
    poll();
}

void ZarnUiApp::poll() {
    // While the watch is up its lines are the status, and the public IP keeps the pace it
    // has without the watch; the diagnostics change with no line to tell, so the window
    // that shows them asks for them.
    if (watching_) refresh_public_ip();
    poll_running_ = true;
    const bool with_status = !watching_;
    const bool with_diagnostics = !watching_ || open_panel == PanelKind::Diagnostics;
    // The job only captures `this` for the applier, which runs here.
    on_daemon([this, with_status, with_diagnostics](ZarnController& gateway) -> ResultInbox::Applier {
        std::optional<Outcome<ConnectionStatus>> current;
        if (with_status) current = gateway.status();
        std::optional<Outcome<Diagnostics>> report;
        if (with_diagnostics) report = gateway.diagnostics();
        auto apps = gateway.excluded();
        return [this, current = std::move(current), report = std::move(report), apps = std::move(apps)]() mutable {
            poll_running_ = false;
            last_poll = Clock::now();
            if (current) {
                // A daemon that answers again after the list could not be fetched (it was
                // not running when the GUI started, say) is asked for its list as well.
                if (*current && servers_stale_) refresh_all();
                apply_requested_status(std::move(*current));
            }
            if (report) apply_diagnostics(std::move(*report));
            // A daemon from before apps outside the VPN refuses the request: the panel
            // says so, and no error line repeats it every poll.
            excluded = std::move(apps);
            if (current) refresh_public_ip();
        };
    });
}

void ZarnUiApp::refresh_excluded() {
    on_daemon([this](ZarnController& gateway) -> ResultInbox::Applier {
        return [this, apps = gateway.excluded()]() mutable { excluded = std::move(apps); };
    });
}

void ZarnUiApp::launch_outside_vpn() {
    if (launching) return;
    if (excluded && *excluded && (*excluded)->unavailable) {
        launch_error = *(*excluded)->unavailable;
        return;
    }
    launching = true;
    launch_error.reset();
    // Reading the words may read folders (a glob) and spawning looks for zarnctl: neither
    // on the thread that draws. Every outcome comes back through `done`.
    auto done = [this, inbox = inbox_, typed = launch_text](Outcome<std::string> outcome) {
        inbox->deliver([this, typed, outcome = std::move(outcome)] {
            launching = false;
            if (outcome) {
                // Emptied for the next command, unless one is being typed already.
                if (launch_text == typed) launch_text.clear();
                push_log("launch outside VPN: " + *outcome);
            } else {
                launch_error = outcome.error();
                push_log("launch outside VPN failed: " + outcome.error());
            }
            // The new process, or a refusal that may have changed what the panel says.
            refresh_excluded();
        });
    };
    launch_lane_.post([text = launch_text, socket = controller->socket_path(), done = std::move(done)] {
        const auto words = command_words(text);
        if (!words) return done(std::unexpected(words.error()));
        ui::launch_outside_vpn(*words, socket, done);
    });
}

void ZarnUiApp::apply_watch(StatusWatch::Report report) {
    if (auto* line = std::get_if<StatusWatch::Line>(&report)) return apply_watch_line(std::move(*line));
    // Polling takes over at once.
    if (std::exchange(watching_, false)) last_poll.reset();
    if (auto* lost = std::get_if<StatusWatch::Lost>(&report)) {
        // The polls that now run say the same each time: one log line is enough.
        if (!lost->reason.empty() && error != lost->reason) set_error(std::move(lost->reason));
        return;
    }
    const auto& unsupported = std::get<StatusWatch::Unsupported>(report);
    if (!unsupported.reason.empty()) push_log("watch refused: " + unsupported.reason);
}

void ZarnUiApp::apply_watch_line(StatusWatch::Line line) {
    watching_ = true;
    // A list that changed, or that may have while no connection was watching.
    const bool servers_changed = line.first || servers_stale_ || servers_revision_ != line.update.servers_revision;
    servers_revision_ = line.update.servers_revision;
    apply_status(std::move(line.update.status));
    refresh_public_ip();
    fetch_after_watch_line(servers_changed);
}

void ZarnUiApp::fetch_after_watch_line(bool with_servers) {
    watch_fetch_servers_ = watch_fetch_servers_ || with_servers;
    if (watch_fetch_running_) {
        watch_fetch_again_ = true;
        return;
    }
    watch_fetch_running_ = true;
    on_daemon(
        [this, list = std::exchange(watch_fetch_servers_, false)](ZarnController& gateway) -> ResultInbox::Applier {
            std::optional<Outcome<ServerList>> fetched;
            if (list) fetched = gateway.servers();
            auto report = gateway.diagnostics();
            return [this, fetched = std::move(fetched), report = std::move(report)]() mutable {
                watch_fetch_running_ = false;
                if (fetched) apply_servers(std::move(*fetched));
                apply_diagnostics(std::move(report));
                if (std::exchange(watch_fetch_again_, false)) fetch_after_watch_line(false);
            };
        });
}

void ZarnUiApp::refresh_all() {
    on_daemon([this](ZarnController& gateway) -> ResultInbox::Applier {
        return [this, refreshed = fetch_all(gateway)]() mutable {
            apply(std::move(refreshed));
            if (std::exchange(auto_connect_pending_, false) &&
                connection_view_state() == ConnectionViewState::Disconnected)
                connect();
        };
    });
}

void ZarnUiApp::refresh_public_ip() {
    const auto now = Clock::now();
    if (public_ip_running_) return;
    if (last_public_ip_refresh && now - *last_public_ip_refresh < public_ip_refresh_interval) return;
    public_ip_running_ = true;
    network_lane_.post([this, controller = controller, inbox = inbox_] {
        inbox->deliver([this, address = controller->public_ip()] {
            public_ip_running_ = false;
            public_ip = address ? *address : "Unavailable";
            last_public_ip_refresh = Clock::now();
        });
    });
}

void ZarnUiApp::refresh_latencies() {
    // One sweep at a time; a click during a sweep is not queued behind it.
    if (probes_running_ > 0) return;
    for (const ServerView& server : servers) {
        ++probes_running_;
        probe_lane_.post([this, server, controller = controller, inbox = inbox_] {
            auto latency = controller->measure_latency(server);
            std::string text = "-- ms";
            if (latency)
                text = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count()) + " ms";
            inbox->deliver([this, key = latency_key(server), text = std::move(text)] {
                --probes_running_;
                latencies[key] = text;
            });
        });
    }
}

ConnectOptions ZarnUiApp::connect_options() const {
    std::string lower = protocol;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    // "Smart recovery" is the one behaviour that asks the daemon to start a client that
    // ended by itself again; any other leaves a dropped tunnel down.
    return ConnectOptions{.anti_dpi = settings.anti_dpi,
                          .smart_routing = smart_routing,
                          .protocol = lower,
                          .kill_switch = settings.kill_switch,
                          .reconnect = settings.reconnect_behavior == "Smart recovery"};
}

void ZarnUiApp::connect() {
    busy = true;
    on_daemon([this, mode = route_mode, options = connect_options()](ZarnController& gateway) -> ResultInbox::Applier {
        auto result = gateway.connect(mode, options);
        return [this, result = std::move(result), refreshed = fetch_all(gateway)]() mutable {
            command_result("connect", result);
            busy = false;
            apply(std::move(refreshed));
        };
    });
}

void ZarnUiApp::disconnect() {
    busy = true;
    on_daemon([this](ZarnController& gateway) -> ResultInbox::Applier {
        auto result = gateway.disconnect();
        return [this, result = std::move(result), refreshed = fetch_all(gateway)]() mutable {
            command_result("disconnect", result);
            busy = false;
            apply(std::move(refreshed));
        };
    });
}

void ZarnUiApp::reconnect_if_active(std::string reason) {
    if (!is_active(connection_view_state())) return;
    busy = true;
    on_daemon([this, reason = std::move(reason), mode = route_mode,
               options = connect_options()](ZarnController& gateway) -> ResultInbox::Applier {
        // A failed disconnect does not stop the connect.
        auto stopped = gateway.disconnect();
        auto started = gateway.connect(mode, options);
        return [this, reason, stopped = std::move(stopped), started = std::move(started),
                refreshed = fetch_all(gateway)]() mutable {
            command_result("disconnect", stopped);
            command_result(reason, started);
            busy = false;
            apply(std::move(refreshed));
        };
    });
}

void ZarnUiApp::import_link() {
    const std::string link(trim_unicode_space(import_text));
    if (link.empty()) return;
    import_text.clear();  // emptied whatever the outcome
    on_daemon([this, link](ZarnController& gateway) -> ResultInbox::Applier {
        auto result = gateway.import_access(link);
        return [this, result = std::move(result), refreshed = fetch_all(gateway)]() mutable {
            command_result("import", result);
            apply(std::move(refreshed));
        };
    });
}

void ZarnUiApp::sync_servers() {
    on_daemon([this](ZarnController& gateway) -> ResultInbox::Applier {
        auto result = gateway.sync_servers();
        return [this, result = std::move(result), refreshed = fetch_all(gateway)]() mutable {
            command_result("sync", result);
            apply(std::move(refreshed));
        };
    });
}

void ZarnUiApp::select_server(std::size_t index) {
    const bool was_active = is_active(connection_view_state());
    const bool untrusted = index < servers.size() && !servers[index].trusted;
    routes_open = false;
    open_panel.reset();
    // An external server cannot carry a secure route: this connection goes stable,
    // without changing the saved mode.
    if (was_active && untrusted && route_mode == ConnectMode::secure) route_mode = ConnectMode::stable;
    if (was_active) busy = true;
    on_daemon([this, index, was_active, mode = route_mode,
               options = connect_options()](ZarnController& gateway) -> ResultInbox::Applier {
        auto selected = gateway.select_server(index);
        std::optional<Outcome<std::string>> stopped;
        std::optional<Outcome<std::string>> started;
        if (was_active) {
            stopped = gateway.disconnect();
            started = gateway.connect(mode, options);
        }
        return [this, was_active, selected = std::move(selected), stopped = std::move(stopped),
                started = std::move(started), refreshed = fetch_all(gateway)]() mutable {
            command_result("select server", selected);
            if (stopped) command_result("disconnect", *stopped);
            if (started) command_result("connect", *started);
            if (was_active) busy = false;
            apply(std::move(refreshed));
        };
    });
}

void ZarnUiApp::load_daemon_logs() {
    if (daemon_logs_loading) return;
    daemon_logs_loading = true;
    journal_lane_.post([this, controller = controller, inbox = inbox_] {
        inbox->deliver([this, lines = controller->daemon_logs()] {
            daemon_logs_loading = false;
            if (!lines) return report_failed_action(lines.error());
            for (const std::string& line : *lines) push_log(line);
        });
    });
}

void ZarnUiApp::command_result(std::string_view label, const Outcome<std::string>& result) {
    if (!result) return report_failed_action(result.error());
    error.reset();
    error_from_action_ = false;
    push_log(std::string(label) + ": " + *result);
}

void ZarnUiApp::set_error(std::string text) {
    push_log("error: " + text);
    error = std::move(text);
    error_from_action_ = false;
}

void ZarnUiApp::report_failed_action(std::string text) {
    set_error(std::move(text));
    error_from_action_ = true;
}

void ZarnUiApp::push_log(std::string_view line) {
    logs.push_back(redact_log_line(line));
    while (logs.size() > log_capacity) logs.pop_front();
}

ConnectionViewState ZarnUiApp::connection_view_state() const { return view_state_of(status); }

const ServerView* ZarnUiApp::route_server() const {
    auto index = route_server_index(connection_view_state(), status, servers, active_index);
    return index ? &servers[*index] : nullptr;
}

std::string ZarnUiApp::server_display_name() const {
    if (const ServerView* server = route_server()) return display_server_name(*server);
    if (status && status->active_server) return display_name_from_text(*status->active_server);
    return "Finland";
}

std::string ZarnUiApp::active_latency() const {
    const ServerView* server = route_server();
    if (!server) return "-- ms";
    auto found = latencies.find(latency_key(*server));
    return found == latencies.end() ? "-- ms" : found->second;
}

std::string ZarnUiApp::expiration_text() const {
    const ServerView* server = route_server();
    return ui::expiration_text(server ? server->expires_at : std::nullopt, unix_now());
}

}  // namespace zarn::ui
