#include "core/runtime_options.hpp"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> real_home_from_user_database() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<fs::path> resolve(std::optional<fs::path> given, const char* variable, const PathContext& context) {
    if (given) return given;
    if (auto value = context.variable(variable)) return fs::path(*value);
    return std::nullopt;
}

}  // namespace

PathContext PathContext::from_process() {
    return PathContext{
        .variable = process_environment,
        .effective_uid = geteuid(),
        .user_database_home = real_home_from_user_database,
        .system_socket = system_socket_path,
    };
}

RuntimeOptions RuntimeOptions::from_env(std::optional<fs::path> state_dir, std::optional<fs::path> socket_path,
                                        std::optional<fs::path> trusttunnel_client) {
    return from_env(std::move(state_dir), std::move(socket_path), std::move(trusttunnel_client),
                    PathContext::from_process());
}

RuntimeOptions RuntimeOptions::from_env(std::optional<fs::path> state_dir, std::optional<fs::path> socket_path,
                                        std::optional<fs::path> trusttunnel_client, const PathContext& context) {
    RuntimeOptions options;
    // The state directory comes first: the default socket path depends on it.
    if (auto dir = resolve(std::move(state_dir), state_dir_variable, context)) options.state_dir = std::move(*dir);
    else options.state_dir = default_state_dir(context);

    if (auto socket = resolve(std::move(socket_path), socket_path_variable, context))
        options.socket_path = std::move(*socket);
    else options.socket_path = default_socket_path(options.state_dir, context);

    if (auto client = resolve(std::move(trusttunnel_client), trusttunnel_client_variable, context))
        options.trusttunnel_client = std::move(*client);
    else options.trusttunnel_client = default_trusttunnel_client;
    return options;
}

std::optional<std::string> path_value_problem(std::string_view value) {
    if (value.empty()) return "an empty path names no file";
    if (value.starts_with('-'))
        return "'" + std::string(value) + "' looks like an option, not a path (write ./" + std::string(value) +
               " for a file of that name)";
    return std::nullopt;
}

std::optional<std::string> empty_path_option(std::span<const char* const> args,
                                             std::initializer_list<std::string_view> path_options) {
    for (const std::string_view arg : args) {
        if (arg == "--") break;  // what follows is no option
        for (const std::string_view option : path_options)
            if (arg.size() == option.size() + 1 && arg.starts_with(option) && arg.ends_with('='))
                return std::string(option) + ": " + *path_value_problem({});
    }
    return std::nullopt;
}

fs::path user_config_dir() { return user_config_dir(PathContext::from_process()); }

fs::path user_config_dir(const PathContext& context) {
    // A relative XDG_CONFIG_HOME is to be ignored, as the XDG rule says.
    if (auto xdg = context.variable("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
    auto home = context.variable("HOME");
    if (!home || home->empty()) home = context.user_database_home();
    if (home) return fs::path(*home) / ".config";
    return fs::path(".");
}

fs::path default_state_dir(const PathContext& context) { return user_config_dir(context) / state_dir_name; }

fs::path default_socket_path(const fs::path& state_dir, const PathContext& context) {
    // Root always serves the system socket. Anybody else uses it when something is there
    // (whatever kind of file), and otherwise a socket in their own state directory. A
    // directory they may not look into (the service's, open to its group only) holds the
    // system daemon too: "not reachable at /run/zarn/zarnd.sock: Permission denied"
    // tells them what to do, their own missing socket would not.
    if (context.effective_uid == 0) return context.system_socket;
    struct stat info {};
    if (::stat(context.system_socket.c_str(), &info) == 0 || errno == EACCES) return context.system_socket;
    return state_dir / user_socket_name;
}

fs::path config_path(const fs::path& state_dir) { return state_dir / config_file_name; }

fs::path servers_path(const fs::path& state_dir) { return state_dir / servers_file_name; }

}  // namespace zarn
