#pragma once
// Where the daemon keeps its files and where clients find its socket. Every program
// resolves these the same way, so a client and a daemon of the same user agree
// without any configuration.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/environment.hpp"

namespace zarn {

inline constexpr const char* state_dir_variable = "ZARN_STATE_DIR";
inline constexpr const char* socket_path_variable = "ZARN_SOCKET_PATH";
inline constexpr const char* trusttunnel_client_variable = "ZARN_TRUSTTUNNEL_CLIENT";
inline constexpr const char* state_dir_name = "zarn-linux";
inline constexpr const char* system_socket_path = "/run/zarn/zarnd.sock";
inline constexpr const char* user_socket_name = "zarnd.sock";
inline constexpr const char* default_trusttunnel_client = "trusttunnel_client";
inline constexpr const char* config_file_name = "config.toml";
inline constexpr const char* servers_file_name = "servers.json";

// What path resolution reads from the process and the system. The real one reads the
// environment, the effective user and the user database; tests hand in their own.
struct PathContext {
    EnvironmentLookup variable;
    uid_t effective_uid;
    std::function<std::optional<std::string>()> user_database_home;
    std::filesystem::path system_socket;

    static PathContext from_process();
};

struct RuntimeOptions {
    std::filesystem::path state_dir;
    std::filesystem::path socket_path;
    std::filesystem::path trusttunnel_client;

    // Each given path wins over its environment variable, which wins over the default.
    // An environment variable that is set but empty counts, as the empty path.
    static RuntimeOptions from_env(std::optional<std::filesystem::path> state_dir,
                                   std::optional<std::filesystem::path> socket_path,
                                   std::optional<std::filesystem::path> trusttunnel_client);
    static RuntimeOptions from_env(std::optional<std::filesystem::path> state_dir,
                                   std::optional<std::filesystem::path> socket_path,
                                   std::optional<std::filesystem::path> trusttunnel_client, const PathContext& context);

    bool operator==(const RuntimeOptions&) const = default;
};

// The user's configuration directory by the XDG rule: XDG_CONFIG_HOME when absolute, else
// .config in the home directory, else "." when no home can be found.
std::filesystem::path user_config_dir();
std::filesystem::path user_config_dir(const PathContext& context);

std::filesystem::path default_state_dir(const PathContext& context);

std::filesystem::path default_socket_path(const std::filesystem::path& state_dir, const PathContext& context);

// Why a path given on a command line cannot be taken, or nothing when it can. An empty
// one is refused: the parser would take the next word as its value instead (`--socket=
// --unblock`). So is one that starts with '-', which is surely an option read as a value;
// a file of such a name is still reached as "./-name".
std::optional<std::string> path_value_problem(std::string_view value);

// The same for the first of `args` that gives one of `path_options` an empty value with
// '=' ("--socket="): the parser would fill it from the next word before any check saw it.
std::optional<std::string> empty_path_option(std::span<const char* const> args,
                                             std::initializer_list<std::string_view> path_options);

std::filesystem::path config_path(const std::filesystem::path& state_dir);
std::filesystem::path servers_path(const std::filesystem::path& state_dir);

}  // namespace zarn
