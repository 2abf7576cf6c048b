#pragma once
// The states of the live connection status. Clients read the status record's `state`
// as text, so the record keeps the text; the daemon sets and compares it only through
// this enum, so no misspelt state can reach a client. There is no error state: a client
// that fails or exits leaves "disconnected", and the status message says why.

#include <string_view>

namespace zarn {

enum class ConnectionState { disconnected, connecting, connected };

// The state as the status record carries it.
constexpr std::string_view to_string(ConnectionState state) {
    switch (state) {
        case ConnectionState::disconnected: return "disconnected";
        case ConnectionState::connecting: return "connecting";
        case ConnectionState::connected: return "connected";
    }
    return "disconnected";
}

}  // namespace zarn
