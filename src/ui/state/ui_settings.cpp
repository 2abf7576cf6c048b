#include "ui/state/ui_settings.hpp"

#include <cerrno>
#include <random>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/runtime_options.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"

namespace zarn::ui {
namespace fs = std::filesystem;
namespace {

std::string system_text(int error_number) { return std::error_code(error_number, std::system_category()).message(); }

// The whole file, or none when it cannot be read as a regular file. O_NONBLOCK keeps a
// FIFO planted at the path from stalling the GUI's start; a device would never end.
std::optional<std::string> read_whole_file(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string text_or(const json::Fields& fields, std::string_view name, std::string fallback) {
    const json::Json* value = fields.find(name);
    return value == nullptr ? fallback : json::as_text(*value, name);
}

UiSettings read_settings(const json::Json& document) {
    const json::Fields fields(document);
    UiSettings settings;
    settings.auto_connect = fields.boolean_or("auto_connect", false);
    settings.start_on_boot = fields.boolean_or("start_on_boot", false);
    settings.kill_switch = fields.boolean_or("kill_switch", true);
    settings.notifications = fields.boolean_or("notifications", true);
    settings.theme = text_or(fields, "theme", default_theme());
    settings.reconnect_behavior = text_or(fields, "reconnect_behavior", default_reconnect_behavior());
    settings.route_mode = text_or(fields, "route_mode", default_route_mode());
    settings.anti_dpi = fields.boolean_or("anti_dpi", false);
    settings.smart_routing = fields.boolean_or("smart_routing", true);
    settings.protocol = text_or(fields, "protocol", default_protocol());
    settings.debug_logs = fields.boolean_or("debug_logs", false);
    settings.referral_code = text_or(fields, "referral_code", "");
    return settings;
}

// A file of our own next to the target: the same directory keeps the rename atomic.
// Created with O_EXCL under a name nobody else uses, so two GUIs saving at once never
// write into each other's temporary file.
std::expected<std::pair<fs::path, int>, int> create_temporary(const fs::path& file) {
    std::random_device seed;
    std::mt19937_64 numbers(seed());
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path temporary = file;
        temporary += fmt::format(".{:x}-{:016x}.tmp", ::getpid(), numbers());
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{std::move(temporary), fd};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

}  // namespace

std::string default_theme() { return "ZARN dark"; }
std::string default_reconnect_behavior() { return "Smart recovery"; }
std::string default_route_mode() { return "Fastest"; }
std::string default_protocol() { return "HTTP2"; }

fs::path settings_path() { return user_config_dir() / "zarn-linux" / "ui-settings.json"; }
fs::path autostart_entry_path() { return user_config_dir() / "autostart" / "zarn-ui.desktop"; }

UiSettings UiSettings::fresh() { return fresh(autostart_entry_path()); }
UiSettings UiSettings::load() { return load(settings_path(), autostart_entry_path()); }

UiSettings UiSettings::fresh(const fs::path& autostart_entry) {
    UiSettings settings;
    struct stat info {};
    settings.start_on_boot = ::stat(autostart_entry.c_str(), &info) == 0;
    return settings;
}

UiSettings UiSettings::load(const fs::path& file, const fs::path& autostart_entry) {
    const std::optional<std::string> text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) return fresh(autostart_entry);
    // Any fault discards the whole file; the save at start then writes the fresh record.
    auto settings = json::read_document(*text, read_settings);
    return settings ? *std::move(settings) : fresh(autostart_entry);
}

std::string settings_json(const UiSettings& settings) {
    json::Writer out(2, 512);
    out.begin_object();
    out.key("auto_connect"), out.boolean(settings.auto_connect);
    out.key("start_on_boot"), out.boolean(settings.start_on_boot);
    out.key("kill_switch"), out.boolean(settings.kill_switch);
    out.key("notifications"), out.boolean(settings.notifications);
    out.key("theme"), out.text(settings.theme);
    out.key("reconnect_behavior"), out.text(settings.reconnect_behavior);
    out.key("route_mode"), out.text(settings.route_mode);
    out.key("anti_dpi"), out.boolean(settings.anti_dpi);
    out.key("smart_routing"), out.boolean(settings.smart_routing);
    out.key("protocol"), out.text(settings.protocol);
    out.key("debug_logs"), out.boolean(settings.debug_logs);
    out.key("referral_code"), out.text(settings.referral_code);
    out.end_object();
    return out.take();
}

// The file is replaced atomically (temporary file, sync, rename) instead of rewritten in
// place: a crash or a full disk mid-save must never leave a truncated file, which would
// cost the user their referral code at the next start.
std::expected<void, std::string> UiSettings::save(const fs::path& file) const {
    if (const fs::path parent = file.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return std::unexpected(error.message());
    }
    auto created = create_temporary(file);
    if (!created) return std::unexpected(system_text(created.error()));
    const auto& [temporary, raw_fd] = *created;
    UniqueFd fd(raw_fd);

    int error_number = write_all(fd.get(), settings_json(*this));
    // The rename must not publish data that is still only in the page cache.
    if (error_number == 0 && ::fdatasync(fd.get()) != 0) error_number = errno;
    const int close_error = fd.close();
    if (error_number == 0) error_number = close_error;
    // A link at `file` is replaced itself, never written through.
    if (error_number == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error_number = errno;
    if (error_number != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(system_text(error_number));
    }
    return {};
}

void ensure_referral_code(UiSettings& settings) {
    if (!trim_unicode_space(settings.referral_code).empty()) return;
    settings.referral_code = fmt::format("linux-{:x}-{:x}", unix_now(), ::getpid());
}

}  // namespace zarn::ui
