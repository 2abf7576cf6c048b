#include "linux_network_setup.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <arpa/inet.h>

#include "support/command.hpp"

namespace zarn::stand_in {
namespace {

struct Outcome {
    int status = -1;     // the exit status; -1 when it could not run, died or hung
    std::string output;  // standard output and error together, on one line
};

// Runs a command as the client runs `ip` and `resolvectl`: found where a root shell
// finds them.
Outcome run(const std::vector<std::string>& argv) {
    std::vector<std::string> found = argv;
    const std::optional<std::string> path = testing::system_tool(argv[0]);
    if (!path) return {-1, argv[0] + " is not installed"};
    found[0] = *path;
    testing::CommandResult result;
    try {
        result = testing::run_command(found);
    } catch (const std::exception& error) {  // it could not be started
        return {-1, error.what()};
    }
    Outcome outcome{result.status, result.out + result.err};
    while (!outcome.output.empty() && (outcome.output.back() == '\n' || outcome.output.back() == ' '))
        outcome.output.pop_back();
    for (char& c : outcome.output)
        if (c == '\n') c = ' ';
    return outcome;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// "<command> exited with status N: <output>" for a step that did not work.
std::string why(const std::vector<std::string>& argv, const Outcome& outcome) {
    std::string text = joined(argv) + (outcome.status < 0 ? " did not run to its end"
                                                          : " exited with status " + std::to_string(outcome.status));
    return outcome.output.empty() ? text : text + ": " + outcome.output;
}

std::vector<std::string> strings_of(const toml::node_view<const toml::node> node) {
    std::vector<std::string> out;
    if (const toml::array* array = node.as_array())
        for (const toml::node& entry : *array)
            if (const auto text = entry.value<std::string>()) out.push_back(*text);
    return out;
}

bool is_v6(std::string_view network) { return network.find(':') != std::string_view::npos; }

// An IPv4 or IPv6 network, for the client's route arithmetic.
struct Network {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;

    int bits() const { return family == AF_INET ? 32 : 128; }
    bool bit(int i) const { return (bytes[i / 8] >> (7 - i % 8) & 1) != 0; }
    bool contains(const Network& other) const {
        if (other.family != family || other.prefix < prefix) return false;
        for (int i = 0; i < prefix; ++i)
            if (bit(i) != other.bit(i)) return false;
        return true;
    }
    // The two halves, the second with the next bit set.
    std::pair<Network, Network> halves() const {
        Network low = *this;
        low.prefix = prefix + 1;
        Network high = low;
        high.bytes[prefix / 8] = static_cast<unsigned char>(high.bytes[prefix / 8] | 0x80 >> prefix % 8);
        return {low, high};
    }
    std::string text() const {
        char address[INET6_ADDRSTRLEN];
        ::inet_ntop(family, bytes.data(), address, sizeof address);
        return std::string(address) + "/" + std::to_string(prefix);
    }
};

std::optional<Network> parse_network(const std::string& text) {
    const std::size_t slash = text.find('/');
    Network network;
    network.family = is_v6(text) ? AF_INET6 : AF_INET;
    if (::inet_pton(network.family, text.substr(0, slash).c_str(), network.bytes.data()) != 1) return std::nullopt;
    network.prefix = network.bits();
    if (slash != std::string::npos) {
        const std::string length = text.substr(slash + 1);
        if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        network.prefix = std::stoi(length);
    }
    if (network.prefix > network.bits()) return std::nullopt;
    return network;
}

// `network` less `excluded`, as the fewest networks: halves until the excluded part is cut out.
void subtract(const Network& network, const Network& excluded, std::vector<Network>& out) {
    if (excluded.contains(network)) return;
    if (!network.contains(excluded)) {
        out.push_back(network);
        return;
    }
    const auto [low, high] = network.halves();
    subtract(low, excluded, out);
    subtract(high, excluded, out);
}

// The included networks less the excluded ones: what goes through the device. The
// client routes only these, so none of its routes outlives the device.
std::vector<std::string> routes_through_device(const std::vector<std::string>& included,
                                               const std::vector<std::string>& excluded) {
    std::vector<Network> routes;
    for (const std::string& text : included)
        if (const auto network = parse_network(text)) routes.push_back(*network);
    for (const std::string& text : excluded) {
        const auto cut = parse_network(text);
        if (!cut) continue;
        std::vector<Network> rest;
        for (const Network& network : routes) subtract(network, *cut, rest);
        routes = std::move(rest);
    }
    std::vector<std::string> out;
    for (const Network& network : routes) out.push_back(network.text());
    return out;
}

std::vector<std::string> ip(bool v6, std::vector<std::string> rest) {
    std::vector<std::string> argv{"ip"};
    if (v6) argv.push_back("-6");
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

}  // namespace

void tear_down_routes() {
    for (const bool v6 : {false, true}) {
        run(ip(v6, {"route", "flush", "table", route_table}));
        // A rule added twice by earlier runs goes as often as it is there, within reason.
        for (int i = 0; i < 8; ++i)
            if (run(ip(v6, {"rule", "del", "priority", rule_priority, "lookup", route_table})).status != 0) break;
    }
}

NetworkSetup set_up_network(const toml::table& config, const std::string& device) {
    NetworkSetup setup;
    const auto step = [&setup](const std::vector<std::string>& argv) {
        const Outcome outcome = run(argv);
        if (outcome.status != 0) setup.lines.push_back("Error: " + why(argv, outcome));
        return outcome.status == 0;
    };

    const auto tun = config["listener"]["tun"];
    const std::string mtu = std::to_string(tun["mtu_size"].value_or(1280));
    if (!step({"ip", "addr", "add", tunnel_address_v4, "dev", device})) return setup;
    // IPv6 is optional, as for the client: without it the IPv6 routes are left out.
    const bool has_v6 = run({"ip", "-6", "addr", "add", tunnel_address_v6, "dev", device}).status == 0;
    if (!step({"ip", "link", "set", "dev", device, "mtu", mtu, "up"})) return setup;
    setup.lines.push_back("Device " + device + " is up (mtu " + mtu + (has_v6 ? ", IPv4 and IPv6)" : ", IPv4 only)"));

    tear_down_routes();  // what a run that was killed left behind
    bool any[2] = {false, false};
    for (const std::string& network :
         routes_through_device(strings_of(tun["included_routes"]), strings_of(tun["excluded_routes"]))) {
        if (is_v6(network) && !has_v6) continue;
        if (!step(ip(is_v6(network), {"route", "add", network, "dev", device, "table", route_table}))) return setup;
        any[is_v6(network)] = true;
    }
    for (const bool v6 : {false, true})
        if (any[v6] && !step(ip(v6, {"rule", "add", "priority", rule_priority, "lookup", route_table}))) return setup;
    setup.lines.push_back(std::string("Routes set up in table ") + route_table);

    if (tun["change_system_dns"].value_or(false)) {
        const std::vector<std::string> set_dns{"resolvectl", "dns", device, tunnel_resolver};
        const std::vector<std::string> set_domain{"resolvectl", "domain", device, "~."};
        const Outcome dns = run(set_dns);
        const Outcome domain = dns.status == 0 ? run(set_domain) : Outcome{};
        if (dns.status != 0) setup.lines.push_back("System DNS servers are not set: " + why(set_dns, dns));
        else if (domain.status != 0)
            setup.lines.push_back("Can't enable DNS leak protection on the interface: " + why(set_domain, domain));
        else setup.lines.push_back(std::string("System DNS servers are set: ") + tunnel_resolver);
    }
    setup.ok = true;
    return setup;
}

}  // namespace zarn::stand_in
