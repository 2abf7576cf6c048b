#include "daemon_state.hpp"

#include "dispatch.hpp"

namespace zarn {
namespace fs = std::filesystem;

// File calls are short; a catalog download may hold one thread for a while.
constexpr std::size_t blocking_threads = 4;

Result<void> ensure_state_dir(const fs::path& state_dir) {
    std::error_code error;
    fs::create_directories(state_dir, error);
    if (error) return fail(Error::from_system("cannot create state directory " + display_path(state_dir), error));
    fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return fail(Error::from_system("cannot restrict state directory " + display_path(state_dir), error));
    return {};
}

Result<DaemonState> DaemonState::create(RuntimeOptions options, CatalogSettings catalog) {
    if (auto prepared = ensure_state_dir(options.state_dir); !prepared) return fail(prepared.error());
    return DaemonState{
        .options = std::move(options),
        .child = std::make_shared<Guarded<ChildSlot>>(ChildSlot{}),
        .status = std::make_shared<Guarded<ConnectionStatus>>(ConnectionStatus::initial(unix_now())),
        .blocking = std::make_shared<asio::thread_pool>(blocking_threads),
        .store_lock = std::make_shared<AsyncMutex>(),
        .tunnel_lock = std::make_shared<AsyncMutex>(),
        .catalog = std::make_shared<const CatalogSettings>(std::move(catalog)),
    };
}

asio::awaitable<IpcResponse> DaemonState::handle(IpcRequest request) {
    Result<IpcResponse> outcome = co_await dispatch(*this, request);
    if (!outcome) co_return response::Error{.message = std::move(outcome.error().message)};
    co_return std::move(*outcome);
}

}  // namespace zarn
