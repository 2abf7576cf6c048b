#pragma once
// What the user last asked for when it was a connect with the kill switch: kept in the
// state directory, so that a daemon that died without being stopped comes back to it
// (the rules stay, and with `reconnect` it connects again). Holds no credentials: the
// server is found again by its name, and its endpoint is what the rules let through.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "daemon/firewall/firewall_rules.hpp"

namespace zarn {

inline constexpr const char* connect_intent_name = "kill_switch.json";

struct ConnectIntent {
    ConnectMode mode = default_connect_mode;
    ConnectOptions options;
    std::string server_name;
    std::vector<FirewallEndpoint> endpoints;
    bool operator==(const ConnectIntent&) const = default;
};

std::string encode_intent(const ConnectIntent& intent);
Result<ConnectIntent> decode_intent(std::string_view text);

// The rules the intent asks for.
FirewallPlan plan_of(const ConnectIntent& intent);

}  // namespace zarn
