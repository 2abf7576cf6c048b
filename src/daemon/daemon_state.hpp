#pragma once
// The daemon's state: its resolved options, the slot of the one tunnel client process
// and the live connection status. Every connection works on its own copy; the copies
// share the slot and the status, each behind its own lock. Whoever needs both takes
// `child` first, then `status`.

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "async_mutex.hpp"
#include "error.hpp"
#include "protocol.hpp"
#include "runtime_options.hpp"

namespace zarn {

class ChildProcess;  // the started tunnel client

struct ChildSlot {
    std::shared_ptr<ChildProcess> process;  // empty while no client is held
};

struct DaemonState {
    RuntimeOptions options;
    std::shared_ptr<Guarded<ChildSlot>> child;
    std::shared_ptr<Guarded<ConnectionStatus>> status;

    // Prepares the state directory, then starts with an empty slot and the initial status.
    static Result<DaemonState> create(RuntimeOptions options);

    // Runs the request's handler; a failure becomes an "error" reply with its top-level message.
    asio::awaitable<IpcResponse> handle(IpcRequest request);
};

// Creates `state_dir` with its missing parents and sets it to 0700 (owner only),
// whether it was just created or not.
Result<void> ensure_state_dir(const std::filesystem::path& state_dir);

}  // namespace zarn
