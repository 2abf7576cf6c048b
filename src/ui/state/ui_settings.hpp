#pragma once
// The GUI's own settings, kept in <config dir>/zarn-linux/ui-settings.json. The daemon
// never reads them; they shape what the GUI shows and the options it sends.

#include <expected>
#include <filesystem>
#include <string>

namespace zarn::ui {

std::string default_theme();               // "ZARN dark"
std::string default_reconnect_behavior();  // "Smart recovery"
std::string default_route_mode();          // "Fastest"
std::string default_protocol();            // "HTTP2"

// Members in the order of the file.
struct UiSettings {
    bool auto_connect = false;
    bool start_on_boot = false;
    bool kill_switch = true;
    bool notifications = true;
    std::string theme = default_theme();
    std::string reconnect_behavior = default_reconnect_behavior();
    std::string route_mode = default_route_mode();
    bool anti_dpi = false;
    bool smart_routing = true;
    std::string protocol = default_protocol();
    bool debug_logs = false;
    std::string referral_code;

    bool operator==(const UiSettings&) const = default;

    // The record of a first start: the defaults, with start_on_boot telling whether the
    // desktop autostart entry exists.
    static UiSettings fresh();
    // The stored settings; the fresh record when the file is missing, unreadable or
    // not a valid settings object. Never fails.
    static UiSettings load();

    // The same, with explicit paths (for tests).
    static UiSettings fresh(const std::filesystem::path& autostart_entry);
    static UiSettings load(const std::filesystem::path& file, const std::filesystem::path& autostart_entry);

    // Replaces `file` (creating its directory); the system error's text on failure. It
    // syncs to the disk, so the GUI calls it off its drawing thread (ZarnUiApp::save_settings).
    std::expected<void, std::string> save(const std::filesystem::path& file) const;
};

// <config dir>/zarn-linux/ui-settings.json
std::filesystem::path settings_path();
// <config dir>/autostart/zarn-ui.desktop; only its existence is ever tested.
std::filesystem::path autostart_entry_path();

// The file's text: two-space indentation, members in order, no final newline.
std::string settings_json(const UiSettings& settings);

// Fills a blank referral code with "linux-<unix seconds in hex>-<pid in hex>".
void ensure_referral_code(UiSettings& settings);

}  // namespace zarn::ui
