/*
 * Gathers a picture of the daemon for a diagnostics request: servers file, child process,
 * connection status, DNS findings and the presence of two paths. The one error it returns is that
 * of loading the servers file; a failed path lookup simply reads as false. The parts are read one
 * after another without a common lock, so they can stem from slightly different moments.
 */
#include "daemon/handlers/diagnostics_handler.hpp"

#include <filesystem>

#include <sys/stat.h>

#include "core/runtime_options.hpp"
#include "core/server.hpp"
#include "core/text.hpp"
#include "daemon/catalog/url_redaction.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/store/server_store.hpp"

namespace zarn {
namespace {

// A lookup that follows symbolic links; any failure means "no". The path is taken as
// given: a bare name is relative to the working directory, not searched in PATH.
bool lookup_succeeds(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// The state is taken by reference and used after the awaits, so it has to outlive this coroutine;
// the connect and disconnect handlers take theirs by value.
asio::awaitable<Result<IpcResponse>> handle_diagnostics(DaemonState& state) {
    Result<ServersFile> file = co_await load_servers(state.store());
    if (!file) co_return fail(file.error());
    const Server* active = nullptr;
    // The stored index may lie past the list: with 3 servers an index of 3 leaves `active` null,
    // and the response then has no active name and says not trusted. The pointer leads into
    // `file`, which must stay unchanged until the response is built.
    if (file->active && *file->active < file->servers.size()) active = &file->servers[*file->active];

    bool process_running = false;
    {
        auto slot = co_await state.child->lock();
        process_running = slot->process != nullptr;
    }
    auto reading = state.status->read();
    ConnectionStatus status = co_await std::move(reading);

    // Only beside the status that says so: the findings may be a second newer.
    std::vector<std::string> exposed;
    // Has to be read before the response is built, since that moves `status` away.
    if (status.dns == dns_states::exposed) exposed = state.dns_findings->exposed();
    const RuntimeOptions& options = state.options;
    co_return response::Diagnostics{.diagnostics = Diagnostics{
                                        .status = std::move(status),
                                        .state_dir = display_path(options.state_dir),
                                        .socket_path = display_path(options.socket_path),
                                        .trusttunnel_client = display_path(options.trusttunnel_client),
                                        .trusttunnel_client_exists = lookup_succeeds(options.trusttunnel_client),
                                        .server_count = file->servers.size(),
                                        .active_server = active ? std::optional(active->name) : std::nullopt,
                                        .active_server_trusted = active && is_trusted_zarn_server(*active),
                                        .config_exists = lookup_succeeds(config_path(options.state_dir)),
                                        .process_running = process_running,
                                        .catalog_url = redact_url_password(state.catalog->url),
                                        .dns_exposed = exposed,
                                    }};
}

}  // namespace zarn
