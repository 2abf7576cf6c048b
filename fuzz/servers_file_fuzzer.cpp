// servers.json may be edited by hand, and the catalog arrives from the network: any
// bytes may reach the list reader. It must never crash, it must accept nothing the JSON
// library rejects, and it must agree with the library on every value it reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/server.hpp"

namespace {

using Json = nlohmann::ordered_json;

void check(bool holds) {
    if (!holds) std::abort();
}

// Whether the stored text member `name` of `object` reads as `value`.
void expect_text(const Json& object, const char* name, const std::string& value, const std::string& fallback) {
    const auto it = object.find(name);
    check(it == object.end() ? value == fallback : it->is_string() && it->get<std::string>() == value);
}

void expect_optional(const Json& object, const char* name, const auto& value) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return check(!value);
    check(value && *it == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ours = zarn::parse_servers_file(text);
    // The library ends its input at a NUL byte; JSON has no place for one outside strings.
    const bool library_accepts = text.find('\0') == std::string_view::npos && Json::accept(text);

    if (!ours) {
        // A syntax error for us is one for the library too. Reading stops at the first
        // problem, so a shape error may come before a syntax error further on.
        if (ours.error().message.starts_with("parse error")) check(!library_accepts);
        return 0;
    }
    check(library_accepts);
    const Json document = Json::parse(text);
    const Json& servers = document.at("servers");
    check(servers.is_array() && servers.size() == ours->servers.size());
    expect_optional(document, "active", ours->active);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const Json& entry = servers[i];
        const zarn::Server& server = ours->servers[i];
        expect_text(entry, "name", server.name, "");
        expect_text(entry, "host", server.host, "");
        expect_text(entry, "address", server.address, "");
        expect_text(entry, "username", server.username, "");
        expect_text(entry, "password", server.password, "");
        expect_text(entry, "protocol", server.protocol, "http2");
        expect_optional(entry, "smart_routing", server.smart_routing);
        expect_optional(entry, "anti_dpi", server.anti_dpi);
        expect_optional(entry, "tt_link", server.tt_link);
        expect_optional(entry, "expires_at", server.expires_at);
        expect_optional(entry, "subscription_id", server.subscription_id);
        expect_optional(entry, "user_id", server.user_id);
    }
    // What we write, we read back unchanged.
    check(zarn::parse_servers_file(zarn::encode_servers_file(*ours)) == *ours);

    (void)zarn::parse_remote_servers_file(text);
    return 0;
}
