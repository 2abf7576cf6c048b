/*
 * Turns a ConnectIntent into one line of JSON and back, and derives the firewall plan from it. The
 * mode and options travel as an ordinary connect request in the IPC protocol's own encoding, with
 * the server name and endpoints beside it. Decoding checks each member before using it and returns
 * an error for the whole document at the first bad one, never a partly filled intent.
 */
#include "daemon/firewall/connect_intent.hpp"

#include <nlohmann/json.hpp>

#include "core/ip_literal.hpp"

namespace zarn {
namespace {

using Json = nlohmann::ordered_json;

Error unreadable(std::string why) {
    return Error{.message = "cannot read the kill switch's saved connect", .causes = {std::move(why)}};
}

}  // namespace

std::string encode_intent(const ConnectIntent& intent) {
    Json endpoints = Json::array();
    for (const FirewallEndpoint& endpoint : intent.endpoints) {
        Json entry{{"address", endpoint.address}, {"port", endpoint.port}};
        // Left out when empty; decode_intent reads a missing name as empty, so the endpoint comes
        // back equal.
        if (!endpoint.name.empty()) entry["name"] = endpoint.name;
        endpoints.push_back(std::move(entry));
    }
    const IpcRequest request = request::Connect{.mode = intent.mode, .options = intent.options};
    // The encoded request is parsed again so that it nests as an object, not as a quoted string.
    const Json document{{"request", Json::parse(encode_request(request))},
                        {"server", intent.server_name},
                        {"endpoints", std::move(endpoints)}};
    return document.dump() + "\n";
}

Result<ConnectIntent> decode_intent(std::string_view text) {
    // With exceptions turned off by the false, bad syntax yields a discarded value, which the next
    // line catches.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return fail(unreadable("it is not a JSON object"));
    const auto request_member = document.find("request");
    const auto server = document.find("server");
    const auto endpoints = document.find("endpoints");
    if (request_member == document.end() || server == document.end() || !server->is_string() ||
        endpoints == document.end() || !endpoints->is_array())
        return fail(unreadable("a member is missing"));
    Result<IpcRequest> request = parse_request(request_member->dump());
    if (!request) return fail(unreadable(request.error().message));
    // Points into request, so its mode and options are copied into the intent below.
    const auto* connect = std::get_if<request::Connect>(&*request);
    if (connect == nullptr) return fail(unreadable("its request is not a connect"));

    ConnectIntent intent{.mode = connect->mode, .options = connect->options, .server_name = *server, .endpoints = {}};
    for (const Json& entry : *endpoints) {
        // The order matters: operator[] on a const object needs the key to exist, so contains
        // comes first.
        if (!entry.is_object() || !entry.contains("address") || !entry["address"].is_string() ||
            !entry.contains("port") || !entry["port"].is_number_unsigned())
            return fail(unreadable("an endpoint is not an address and a port"));
        const std::string address = entry["address"].get<std::string>();
        // Read at 64 bits so that the range check sees the true number: 65979 cut to 16 bits would
        // pass as 443.
        const auto port = entry["port"].get<std::uint64_t>();
        if (!(is_ipv4_literal(address) || is_ipv6_literal(address)) || port == 0 || port > 65535)
            return fail(unreadable("an endpoint is not an address and a port"));
        std::string name;
        if (const auto found = entry.find("name"); found != entry.end()) {
            if (!found->is_string()) return fail(unreadable("an endpoint's name is not text"));
            name = found->get<std::string>();
        }
        intent.endpoints.push_back({address, static_cast<std::uint16_t>(port), std::move(name)});
    }
    return intent;
}

FirewallPlan plan_of(const ConnectIntent& intent) {
    return FirewallPlan{.endpoints = intent.endpoints, .lan_bypass = intent.options.smart_routing};
}

}  // namespace zarn
