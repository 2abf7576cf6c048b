/*
 * Reduces the daemon's optional status to one view state, then uses that state to decide how the
 * route's server is found. Nothing is stored here, so callers should pass route_server_index a
 * state derived from the same status.
 */
#include "ui/state/view_state.hpp"

#include "ui/state/display_names.hpp"

namespace zarn::ui {

ConnectionViewState view_state_of(const std::optional<ConnectionStatus>& status) {
    if (!status) return ConnectionViewState::Error;
    const std::string_view state = status->state;
    if (state == "connected") return ConnectionViewState::Connected;
    if (state == "connecting") return ConnectionViewState::Connecting;
    if (state == "reconnecting" || state == "recovering" || state == "protecting")
        return ConnectionViewState::Reconnecting;
    if (state == "disconnected") return ConnectionViewState::Disconnected;
    // An unknown, empty or differently capitalised word ends here, and is_active then treats it as
    // inactive.
    return ConnectionViewState::Error;
}

bool is_active(ConnectionViewState state) {
    return state == ConnectionViewState::Connected || state == ConnectionViewState::Connecting ||
           state == ConnectionViewState::Reconnecting;
}

std::string_view view_state_name(ConnectionViewState state) {
    switch (state) {
        case ConnectionViewState::Connected: return "Connected";
        case ConnectionViewState::Connecting: return "Connecting";
        case ConnectionViewState::Reconnecting: return "Reconnecting";
        case ConnectionViewState::Disconnected: return "Disconnected";
        case ConnectionViewState::Error: return "Error";
    }
    // Reached only by a value outside the enumerators.
    return "Error";
}

std::optional<std::size_t> route_server_index(ConnectionViewState state, const std::optional<ConnectionStatus>& status,
                                              const std::vector<ServerView>& servers,
                                              std::optional<std::uint64_t> active_index) {
    if (is_active(state) && status && status->active_server) {
        const std::string& named = *status->active_server;
        // Comparing display names lets a status naming "nl1" find a server listed as "Netherlands
        // 1", since both give "Netherlands 1".
        const std::string display = display_name_from_text(named);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            const ServerView& server = servers[i];
            if (server.name == named || server.host == named || display_server_name(server) == display) return i;
        }
    }
    // The bound is checked before the cast, so an index past the list, or any index into an empty
    // one, gives none.
    if (active_index && *active_index < servers.size()) return static_cast<std::size_t>(*active_index);
    return std::nullopt;
}

}  // namespace zarn::ui
