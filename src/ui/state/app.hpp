#pragma once
// The GUI's one application object: everything the screens show, when it is fetched
// again, and the operations several screens share (connect, reconnect, turning a
// result into a log line) with the values derived for display.
//
// All of it lives on the thread that draws. Controller calls run on background lanes
// and come back as results applied at the start of the next frame, so no frame ever
// waits on the daemon, a probe, an HTTPS request, the journal or the settings file.
//
// The status comes from the daemon's watch stream while it is up: each line is applied
// as it arrives, and nothing asks for the status meanwhile. While it is down, or the
// daemon has none, the status and the diagnostics are asked for every poll_interval.
// The apps outside the VPN are asked for every poll_interval either way: they come and
// go with no line to tell.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol.hpp"
#include "ui/gateways/background_lane.hpp"
#include "ui/gateways/controller.hpp"
#include "ui/gateways/latest_wins_lane.hpp"
#include "ui/gateways/status_watch.hpp"
#include "ui/state/ui_settings.hpp"
#include "ui/state/view_state.hpp"

namespace zarn::ui {

// The secondary windows, in this order.
enum class PanelKind { Diagnostics, TrustCenter, InviteFriend, AppsOutsideVpn, Logs };

inline constexpr std::size_t log_capacity = 240;
inline constexpr auto poll_interval = std::chrono::seconds(2);
inline constexpr auto public_ip_refresh_interval = std::chrono::seconds(12);
// How long an idle window may sleep: the timers and the text cursor need no more.
inline constexpr auto idle_repaint = std::chrono::milliseconds(400);
// How long quitting waits for the settings still being saved: a slow disk gets its time,
// one that never answers does not keep the program from ending.
inline constexpr auto settings_save_at_quit = std::chrono::seconds(20);

// "Stable", "Secure" and "Manual" name their modes; any other text is fastest.
ConnectMode route_mode_from_text(std::string_view text);
std::string_view route_mode_text(ConnectMode mode);

class ZarnUiApp {
public:
    using Clock = std::chrono::steady_clock;
    // Writes one record of the settings; called on the settings lane, never on the
    // thread that draws.
    using SettingsSaver = std::function<void(const UiSettings&)>;

    // `wake` asks the window for a frame as soon as possible; it is called from
    // background threads whenever a result arrives. Without `save`, the settings go to
    // their file (settings_path()), a failed save ignored: the next one writes them.
    explicit ZarnUiApp(std::function<void()> wake,
                       std::shared_ptr<ZarnController> controller = std::make_shared<ZarnController>(),
                       SettingsSaver save = nullptr);
    ~ZarnUiApp();
    ZarnUiApp(const ZarnUiApp&) = delete;
    ZarnUiApp& operator=(const ZarnUiApp&) = delete;

    // Applies the results that have arrived, then runs the refresh timers: the part of a
    // frame that does not draw.
    void tick();

    void refresh_all();
    void refresh_public_ip();
    void refresh_latencies();
    void connect();
    void reconnect_if_active(std::string reason);
    // The connect button's other half: disconnect, then refresh.
    void disconnect();
    // Trims the field; sends the link and empties the field unless only blanks were typed.
    void import_link();
    void sync_servers();
    // Selects server `index`; while connected, moves the tunnel there.
    void select_server(std::size_t index);
    void load_daemon_logs();
    // Runs the command in `launch_text` outside the VPN through zarnctl; a command that
    // cannot be read, or an exclusion the daemon says it would refuse, goes no further.
    void launch_outside_vpn();
    // Saves `settings` as they are now, in the background: saves keep their order, one
    // still waiting is replaced by a newer one, and the last is written before the app
    // goes away (within settings_save_at_quit).
    void save_settings();

    void command_result(std::string_view label, const Outcome<std::string>& result);
    // A failure of a refresh: the next successful status replaces it.
    void set_error(std::string text);
    // A failure of something the user asked for (a command, a journal read, a copy): it
    // stays on the error line until a command's outcome replaces it, however many
    // refreshes succeed meanwhile.
    void report_failed_action(std::string text);
    void push_log(std::string_view line);

    ConnectionViewState connection_view_state() const;
    const ServerView* route_server() const;
    std::string server_display_name() const;
    std::string active_latency() const;
    std::string expiration_text() const;
    ConnectOptions connect_options() const;

    // The state the screens show and change.
    std::shared_ptr<ZarnController> controller;
    UiSettings settings;
    std::optional<std::uint64_t> active_index;
    std::vector<ServerView> servers;
    std::string import_text;
    std::string public_ip = "Checking...";
    std::deque<std::string> logs;
    std::string protocol;
    std::optional<ConnectionStatus> status;
    std::optional<Diagnostics> diagnostics;
    // The last "excluded" answer, or why there was none; nothing before the first.
    std::optional<Outcome<response::Excluded>> excluded;
    std::string launch_text;                  // the command field of "Apps outside VPN"
    std::optional<std::string> launch_error;  // why the last launch did not start
    bool launching = false;                   // zarnctl has not answered yet
    std::optional<std::string> error;
    std::optional<Clock::time_point> last_poll;               // unset: due
    std::optional<Clock::time_point> last_public_ip_refresh;  // unset: due
    std::map<std::string, std::string> latencies;
    bool busy = false;
    bool logs_copied = false;
    bool smart_routing = true;
    bool routes_open = false;
    ConnectMode route_mode = ConnectMode::fastest;
    std::optional<PanelKind> open_panel;
    bool daemon_logs_loading = false;  // a journal read is on its way

private:
    struct Refreshed;
    // Runs `work` on the daemon lane (in order with every other daemon call); the
    // applier it returns is applied on this thread.
    void on_daemon(std::function<ResultInbox::Applier(ZarnController&)> work);
    static Refreshed fetch_all(ZarnController& controller);
    void apply(Refreshed refreshed);
    void apply_status(Outcome<ConnectionStatus> outcome);
    void apply_requested_status(Outcome<ConnectionStatus> outcome);
    void apply_servers(Outcome<ServerList> outcome);
    void apply_diagnostics(Outcome<Diagnostics> outcome);
    void refresh_excluded();
    void poll();
    void apply_watch(StatusWatch::Report report);
    void apply_watch_line(StatusWatch::Line line);
    // The diagnostics after a watch line, and the server list with them when
    // `with_servers`; lines that come while one fetch is on its way get one more after it.
    void fetch_after_watch_line(bool with_servers);

    std::shared_ptr<ResultInbox> inbox_;
    SettingsSaver save_;
    LatestWinsLane settings_lane_{settings_save_at_quit};
    BackgroundLane daemon_lane_{1};
    BackgroundLane network_lane_{1};
    BackgroundLane probe_lane_{4};
    BackgroundLane journal_lane_{1};
    BackgroundLane launch_lane_{1};
    bool poll_running_ = false;
    bool public_ip_running_ = false;
    std::size_t probes_running_ = 0;
    bool auto_connect_pending_ = false;
    bool error_from_action_ = false;  // `error` says why something the user asked for failed
    bool servers_stale_ = false;      // the last server list request failed

    bool watching_ = false;                          // the watch is up: its lines are the status
    std::optional<std::uint64_t> servers_revision_;  // of the last watch line
    bool watch_fetch_running_ = false;
    bool watch_fetch_again_ = false;    // a line came while the fetch was on its way
    bool watch_fetch_servers_ = false;  // the next fetch brings the server list too
    // After the inbox it reports into; first to go, so no line arrives while the rest goes.
    StatusWatch watch_;
};

}  // namespace zarn::ui
