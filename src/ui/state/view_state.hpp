#pragma once
// What the screens derive from the daemon's last status and server list: the connection's
// view state and the server the route card refers to.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/protocol.hpp"

namespace zarn::ui {

// In this order; the first three count as active.
enum class ConnectionViewState { Connected, Connecting, Reconnecting, Disconnected, Error };

// From the status's exact state text; no status at all is an error.
ConnectionViewState view_state_of(const std::optional<ConnectionStatus>& status);
bool is_active(ConnectionViewState state);
// "Connected", "Connecting", "Reconnecting", "Disconnected", "Error".
std::string_view view_state_name(ConnectionViewState state);

// The server of the current route: while active, the listed server the status names (by
// name, host or display name); otherwise, or when none matches, the server at the active
// index. Returns its position in `servers`.
std::optional<std::size_t> route_server_index(ConnectionViewState state, const std::optional<ConnectionStatus>& status,
                                              const std::vector<ServerView>& servers,
                                              std::optional<std::uint64_t> active_index);

}  // namespace zarn::ui
