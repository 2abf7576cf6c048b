#include "protocol.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "json_read.hpp"

namespace zarn {
namespace {

using json::Fields;
using json::Json;
using json::ReadError;
using json::optional_json;

constexpr std::array<std::pair<ConnectMode, std::string_view>, 4> mode_names{{
    {ConnectMode::fastest, "fastest"},
    {ConnectMode::stable, "stable"},
    {ConnectMode::secure, "secure"},
    {ConnectMode::manual, "manual"},
}};

template <typename Variant, std::size_t... I>
std::string expected_variants(std::index_sequence<I...>) {
    std::string names;
    ((names += fmt::format("{}`{}`", I == 0 ? "" : ", ", std::variant_alternative_t<I, Variant>::type)), ...);
    return names;
}

// The alternative of `Variant` whose `type` tag is `tag`, built by `read`.
template <typename Variant, typename Read, std::size_t... I>
Variant read_tagged(std::string_view tag, Read&& read, std::index_sequence<I...> indexes) {
    std::optional<Variant> result;
    ((std::variant_alternative_t<I, Variant>::type == tag
          ? void(result.emplace(read(std::type_identity<std::variant_alternative_t<I, Variant>>{})))
          : void()),
     ...);
    if (!result)
        throw ReadError(fmt::format("unknown variant `{}`, expected one of {}", tag,
                                    expected_variants<Variant>(indexes)));
    return std::move(*result);
}

// ---- writing ----

Json to_json(const ConnectOptions& options) {
    Json out = Json::object();
    out["anti_dpi"] = options.anti_dpi;
    out["smart_routing"] = options.smart_routing;
    out["protocol"] = optional_json(options.protocol);
    return out;
}

void put_status(Json& out, const ConnectionStatus& status) {
    out["state"] = status.state;
    out["active_server"] = optional_json(status.active_server);
    out["mode"] = status.mode ? Json(to_string(*status.mode)) : Json(nullptr);
    out["trusted"] = status.trusted;
    out["protection_score"] = status.protection_score;
    out["message"] = status.message;
    out["updated_at"] = status.updated_at;
}

void put_diagnostics(Json& out, const Diagnostics& d) {
    Json status = Json::object();
    put_status(status, d.status);
    out["status"] = std::move(status);
    out["state_dir"] = d.state_dir;
    out["socket_path"] = d.socket_path;
    out["trusttunnel_client"] = d.trusttunnel_client;
    out["trusttunnel_client_exists"] = d.trusttunnel_client_exists;
    out["server_count"] = d.server_count;
    out["active_server"] = optional_json(d.active_server);
    out["active_server_trusted"] = d.active_server_trusted;
    out["config_exists"] = d.config_exists;
    out["process_running"] = d.process_running;
    out["catalog_url"] = d.catalog_url;
}

Json to_json(const ServerView& view) {
    Json out = Json::object();
    out["name"] = view.name;
    out["host"] = view.host;
    out["address"] = view.address;
    out["protocol"] = view.protocol;
    out["has_credentials"] = view.has_credentials;
    out["trusted"] = view.trusted;
    out["protection_score"] = view.protection_score;
    out["expires_at"] = optional_json(view.expires_at);
    out["subscription_id"] = optional_json(view.subscription_id);
    out["user_id"] = optional_json(view.user_id);
    return out;
}

void put_members(Json&, const request::SyncCatalog&) {}
void put_members(Json&, const request::Servers&) {}
void put_members(Json&, const request::Disconnect&) {}
void put_members(Json&, const request::Status&) {}
void put_members(Json&, const request::Diagnostics&) {}
void put_members(Json& out, const request::Import& r) { out["link"] = r.link; }
void put_members(Json& out, const request::SelectServer& r) { out["index"] = r.index; }
void put_members(Json& out, const request::Connect& r) {
    out["mode"] = to_string(r.mode);
    out["options"] = to_json(r.options);
}
void put_members(Json& out, const response::Ok& r) { out["message"] = r.message; }
void put_members(Json& out, const response::Error& r) { out["message"] = r.message; }
void put_members(Json& out, const response::Status& r) { put_status(out, r.status); }
void put_members(Json& out, const response::Diagnostics& r) { put_diagnostics(out, r.diagnostics); }
void put_members(Json& out, const response::Servers& r) {
    out["active"] = r.active ? Json(*r.active) : Json(nullptr);
    Json servers = Json::array();
    for (const auto& view : r.servers) servers.push_back(to_json(view));
    out["servers"] = std::move(servers);
}

// The record as one JSON object, `type` first.
template <typename Variant>
Json tagged_json(const Variant& record) {
    return std::visit(
        [](const auto& alternative) {
            Json out = Json::object();
            out["type"] = alternative.type;
            put_members(out, alternative);
            return out;
        },
        record);
}

// Paths and other text that came from the system may not be UTF-8; replace rather than fail.
std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// ---- reading ----

ConnectMode read_mode(const Json& value, std::string_view name) {
    const std::string text = json::as_text(value, name);
    if (auto mode = connect_mode_from_string(text)) return *mode;
    throw ReadError(fmt::format("unknown variant `{}`, expected one of `fastest`, `stable`, `secure`, `manual`", text));
}

ConnectOptions read_options(const Json& value) {
    const Fields fields(value);
    return ConnectOptions{
        .anti_dpi = fields.boolean_or("anti_dpi", false),
        .smart_routing = fields.boolean_or("smart_routing", true),
        .protocol = fields.optional_text("protocol"),
    };
}

ConnectionStatus read_status(const Fields& fields) {
    std::optional<ConnectMode> mode;
    if (const Json* value = fields.find("mode"); value != nullptr && !value->is_null()) mode = read_mode(*value, "mode");
    return ConnectionStatus{
        .state = fields.text("state"),
        .active_server = fields.optional_text("active_server"),
        .mode = mode,
        .trusted = fields.boolean("trusted"),
        .protection_score = fields.u8("protection_score"),
        .message = fields.text("message"),
        .updated_at = fields.u64("updated_at"),
    };
}

Diagnostics read_diagnostics(const Fields& fields) {
    return Diagnostics{
        .status = read_status(Fields(fields.required("status"))),
        .state_dir = fields.text("state_dir"),
        .socket_path = fields.text("socket_path"),
        .trusttunnel_client = fields.text("trusttunnel_client"),
        .trusttunnel_client_exists = fields.boolean("trusttunnel_client_exists"),
        .server_count = fields.u64("server_count"),
        .active_server = fields.optional_text("active_server"),
        .active_server_trusted = fields.boolean("active_server_trusted"),
        .config_exists = fields.boolean("config_exists"),
        .process_running = fields.boolean("process_running"),
        .catalog_url = fields.text("catalog_url"),
    };
}

ServerView read_server_view(const Json& value) {
    const Fields fields(value);
    return ServerView{
        .name = fields.text("name"),
        .host = fields.text("host"),
        .address = fields.text("address"),
        .protocol = fields.text("protocol"),
        .has_credentials = fields.boolean("has_credentials"),
        .trusted = fields.boolean("trusted"),
        .protection_score = fields.u8("protection_score"),
        .expires_at = fields.optional_text("expires_at"),
        .subscription_id = fields.optional_text("subscription_id"),
        .user_id = fields.optional_text("user_id"),
    };
}

request::Import read(std::type_identity<request::Import>, const Fields& f) { return {.link = f.text("link")}; }
request::SyncCatalog read(std::type_identity<request::SyncCatalog>, const Fields&) { return {}; }
request::SelectServer read(std::type_identity<request::SelectServer>, const Fields& f) {
    return {.index = f.u64("index")};
}
request::Servers read(std::type_identity<request::Servers>, const Fields&) { return {}; }
request::Connect read(std::type_identity<request::Connect>, const Fields& f) {
    request::Connect connect{.mode = read_mode(f.required("mode"), "mode"), .options = {}};
    // A missing or null `options` means all defaults.
    if (const Json* options = f.find("options"); options != nullptr && !options->is_null())
        connect.options = read_options(*options);
    return connect;
}
request::Disconnect read(std::type_identity<request::Disconnect>, const Fields&) { return {}; }
request::Status read(std::type_identity<request::Status>, const Fields&) { return {}; }
request::Diagnostics read(std::type_identity<request::Diagnostics>, const Fields&) { return {}; }

response::Ok read(std::type_identity<response::Ok>, const Fields& f) { return {.message = f.text("message")}; }
response::Error read(std::type_identity<response::Error>, const Fields& f) { return {.message = f.text("message")}; }
response::Status read(std::type_identity<response::Status>, const Fields& f) { return {.status = read_status(f)}; }
response::Diagnostics read(std::type_identity<response::Diagnostics>, const Fields& f) {
    return {.diagnostics = read_diagnostics(f)};
}
response::Servers read(std::type_identity<response::Servers>, const Fields& f) {
    response::Servers reply{.active = f.optional_u64("active"), .servers = {}};
    const Json& servers = f.required("servers");
    if (!servers.is_array()) throw ReadError("invalid type for field `servers`: expected an array");
    for (const Json& view : servers) reply.servers.push_back(read_server_view(view));
    return reply;
}

template <typename Variant>
Variant read_tagged_record(const Json& value) {
    const Fields fields(value);
    const std::string tag = json::as_text(fields.required("type"), "type");
    return read_tagged<Variant>(
        tag, [&](auto alternative) { return read(alternative, fields); },
        std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace

std::string_view to_string(ConnectMode mode) {
    for (const auto& [value, name] : mode_names)
        if (value == mode) return name;
    return "fastest";
}

std::optional<ConnectMode> connect_mode_from_string(std::string_view text) {
    for (const auto& [value, name] : mode_names)
        if (name == text) return value;
    return std::nullopt;
}

ConnectionStatus ConnectionStatus::initial(std::uint64_t now) {
    return ConnectionStatus{
        .state = "disconnected",
        .active_server = std::nullopt,
        .mode = std::nullopt,
        .trusted = false,
        .protection_score = 0,
        .message = "Protection stopped",
        .updated_at = now,
    };
}

std::string encode_request(const IpcRequest& request) { return dump(tagged_json(request), -1); }
std::string encode_response(const IpcResponse& response) { return dump(tagged_json(response), -1); }
std::string encode_response_indented(const IpcResponse& response) { return dump(tagged_json(response), 2); }

Result<IpcRequest> parse_request(std::string_view text) {
    return json::read_document(text, read_tagged_record<IpcRequest>);
}

Result<IpcResponse> parse_response(std::string_view text) {
    return json::read_document(text, read_tagged_record<IpcResponse>);
}

}  // namespace zarn
