#pragma once
// What the real tunnel client does around its TUN device on Linux, step by step with the
// same system commands, so that a test of the installed service meets the same needs:
// an address, the MTU and the link up with `ip`; routes through the device for the
// included networks less the excluded ones, in a table of its own (880) with one rule
// that sends lookups there; the tunnel's resolver set on the device through
// systemd-resolved's `resolvectl`, with the "~." routing domain so every query goes
// there. A stop (SIGTERM) undoes it all; after a SIGKILL the kernel takes the device and
// its routes, and the rule stays until the next start removes it. Nothing is sent
// anywhere: the device is a sink.

#include <string>
#include <vector>

#include <toml++/toml.h>

namespace zarn::stand_in {

// The addresses inside the device (test ranges: nothing behind them answers).
inline constexpr const char* tunnel_address_v4 = "198.19.0.2/32";
inline constexpr const char* tunnel_address_v6 = "fd5a:7a72:6e00::2/128";
inline constexpr const char* tunnel_resolver = "198.19.0.53";
inline constexpr const char* route_table = "880";
inline constexpr const char* rule_priority = "30801";

struct NetworkSetup {
    bool ok = false;
    std::vector<std::string> lines;  // what to print, in order: the client's log lines
};

// Sets up `device` as the client would for `config`'s [listener.tun] (its routes, MTU
// and change_system_dns). A step the client cannot do without ends it (ok false, the last
// line says which); the resolver is best effort, as for the client.
NetworkSetup set_up_network(const toml::table& config, const std::string& device);

// Removes the routes and rules the client owns (after a crash too, before a new start).
void tear_down_routes();

}  // namespace zarn::stand_in
