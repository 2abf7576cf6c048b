/*
 * Turns requests, responses and watch updates into JSON objects with a `type` tag, and back.
 * Encoding visits the variant, writes the tag, then lets the write_members overload for that
 * alternative add its members beside it. Parsing goes the other way: json::read_document is given
 * a reader, the tag picks the alternative, and the read overload for that type builds it, with
 * ReadError thrown for bad input. Member names are repeated by hand in writers and readers, so a
 * new alternative needs both overloads and a renamed member a change on both sides.
 */
#include "core/protocol.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace zarn {
namespace {

using json::Fields;
using json::Json;
using json::ReadError;

// Joins the tags in the variant's own order for the error text. The fold gives the first one no
// separator, so three tags come out as `a`, `b`, `c`.
template <typename Variant, std::size_t... I>
std::string expected_variants(std::index_sequence<I...>) {
    std::string names;
    ((names += fmt::format("{}`{}`", I == 0 ? "" : ", ", std::variant_alternative_t<I, Variant>::type)), ...);
    return names;
}

// The alternative of `Variant` whose `type` tag is `tag`, built by `read`.
template <typename Variant, typename Read, std::size_t... I>
Variant read_tagged(std::string_view tag, Read&& read, std::index_sequence<I...> indexes) {
    // Starts empty because no alternative is chosen yet. The fold compares the tag with all
    // alternatives and does not stop at a match, so tags must differ within a variant: a second
    // match would replace the first. `read` gets an empty type_identity, which carries only the
    // type to build.
    std::optional<Variant> result;
    ((std::variant_alternative_t<I, Variant>::type == tag
          ? void(result.emplace(read(std::type_identity<std::variant_alternative_t<I, Variant>>{})))
          : void()),
     ...);
    // Still empty means that no tag matched. Errors inside a matched alternative come from `read`
    // itself and never reach this message.
    if (!result)
        throw ReadError(
            fmt::format("unknown variant `{}`, expected one of {}", tag, expected_variants<Variant>(indexes)));
    return std::move(*result);
}

// ---- writing ----

void write(json::Writer& out, const ConnectOptions& options) {
    // The comma operator runs its left side first, so the key is always written before its value,
    // as the writer needs. The same form is used in the writers below.
    out.begin_object();
    out.key("anti_dpi"), out.boolean(options.anti_dpi);
    out.key("smart_routing"), out.boolean(options.smart_routing);
    out.key("protocol"), out.optional_text(options.protocol);
    out.key("kill_switch"), out.boolean(options.kill_switch);
    out.key("reconnect"), out.boolean(options.reconnect);
    out.end_object();
}

// Writes no braces, so the caller decides where the members go: flat beside the tag in a status
// response or a watch update, or inside an object of their own in diagnostics.
void write_members(json::Writer& out, const ConnectionStatus& status) {
    out.key("state"), out.text(status.state);
    out.key("active_server"), out.optional_text(status.active_server);
    // Written as null when there is no mode, so the member is always present. read_status takes
    // null and a missing member alike.
    out.key("mode");
    if (status.mode) out.text(to_string(*status.mode));
    else out.null();
    out.key("trusted"), out.boolean(status.trusted);
    out.key("protection_score"), out.number(status.protection_score);
    out.key("message"), out.text(status.message);
    out.key("updated_at"), out.number(status.updated_at);
    out.key("kill_switch"), out.text(status.kill_switch);
    out.key("traffic"), out.text(status.traffic);
    out.key("dns"), out.text(status.dns);
}

void write_members(json::Writer& out, const Diagnostics& d) {
    // The status needs its own object here: it has an `active_server` member, and so do the
    // diagnostics, so written flat the name would appear twice.
    out.key("status");
    out.begin_object();
    write_members(out, d.status);
    out.end_object();
    out.key("state_dir"), out.text(d.state_dir);
    out.key("socket_path"), out.text(d.socket_path);
    out.key("trusttunnel_client"), out.text(d.trusttunnel_client);
    out.key("trusttunnel_client_exists"), out.boolean(d.trusttunnel_client_exists);
    out.key("server_count"), out.number(d.server_count);
    out.key("active_server"), out.optional_text(d.active_server);
    out.key("active_server_trusted"), out.boolean(d.active_server_trusted);
    out.key("config_exists"), out.boolean(d.config_exists);
    out.key("process_running"), out.boolean(d.process_running);
    out.key("catalog_url"), out.text(d.catalog_url);
    out.key("dns_exposed");
    out.begin_array();
    for (const std::string& line : d.dns_exposed) out.text(line);
    out.end_array();
}

// Unlike write_members, this adds the braces itself, since a view is an item of the `servers`
// array and has no tag.
void write(json::Writer& out, const ServerView& view) {
    out.begin_object();
    out.key("name"), out.text(view.name);
    out.key("host"), out.text(view.host);
    out.key("address"), out.text(view.address);
    out.key("protocol"), out.text(view.protocol);
    out.key("has_credentials"), out.boolean(view.has_credentials);
    out.key("trusted"), out.boolean(view.trusted);
    out.key("protection_score"), out.number(view.protection_score);
    out.key("expires_at"), out.optional_text(view.expires_at);
    out.key("subscription_id"), out.optional_text(view.subscription_id);
    out.key("user_id"), out.optional_text(view.user_id);
    out.end_object();
}

// Requests without data still need an overload, because std::visit compiles the call for all
// alternatives. With nothing added, the object holds just its `type`.
void write_members(json::Writer&, const request::SyncCatalog&) {}
void write_members(json::Writer&, const request::Servers&) {}
void write_members(json::Writer&, const request::Disconnect&) {}
void write_members(json::Writer&, const request::Status&) {}
void write_members(json::Writer&, const request::Diagnostics&) {}
void write_members(json::Writer&, const request::Watch&) {}
void write_members(json::Writer&, const request::Excluded&) {}
void write_members(json::Writer& out, const request::Exclude& r) { out.key("pid"), out.number(r.pid); }
void write_members(json::Writer& out, const request::Import& r) { out.key("link"), out.text(r.link); }
void write_members(json::Writer& out, const request::SelectServer& r) { out.key("index"), out.number(r.index); }
void write_members(json::Writer& out, const request::Connect& r) {
    out.key("mode"), out.text(to_string(r.mode));
    // The options go out in full even when they equal the defaults, so the receiver does not
    // depend on its own fallbacks.
    out.key("options"), write(out, r.options);
}
void write_members(json::Writer& out, const response::Ok& r) { out.key("message"), out.text(r.message); }
void write_members(json::Writer& out, const response::Error& r) { out.key("message"), out.text(r.message); }
void write_members(json::Writer& out, const response::Status& r) { write_members(out, r.status); }
void write_members(json::Writer& out, const response::Diagnostics& r) { write_members(out, r.diagnostics); }
void write_members(json::Writer& out, const response::Servers& r) {
    // An empty `active` is written as null, which keeps it apart from index 0.
    out.key("active"), out.optional_number(r.active);
    out.key("servers");
    out.begin_array();
    for (const auto& view : r.servers) write(out, view);
    out.end_array();
}

void write_members(json::Writer& out, const response::Excluded& r) {
    out.key("apps");
    out.begin_array();
    for (const ExcludedApp& app : r.apps) {
        out.begin_object();
        out.key("pid"), out.number(app.pid);
        out.key("name"), out.text(app.name);
        out.key("uid"), out.number(app.uid);
        out.end_object();
    }
    out.end_array();
    // Written after the list whether or not it is set: null when there is nothing to report, while
    // `apps` is an array even when empty.
    out.key("unavailable"), out.optional_text(r.unavailable);
}

// The record as one JSON object, `type` first.
template <typename Variant>
std::string tagged_text(const Variant& record, int indent) {
    // The lambda is compiled once per alternative, so the write_members overload is chosen at
    // compile time. Those overloads must stay above this template: they sit in an unnamed
    // namespace, which argument-dependent lookup does not search later.
    return std::visit(
        [&](const auto& alternative) {
            json::Writer out(indent);
            out.begin_object();
            out.key("type"), out.text(alternative.type);
            write_members(out, alternative);
            out.end_object();
            // The writer is local to this call, so its text can be moved out without a copy.
            return out.take();
        },
        record);
}

// ---- reading ----

ConnectMode read_mode(const Json& value, std::string_view name) {
    const std::string text = json::as_text(value, name);
    // Known names return here, so the list for the error below is built only on failure. It comes
    // from connect_modes, and so stays in step with the names accepted.
    if (auto mode = connect_mode_from_string(text)) return *mode;
    std::string names;
    for (const ConnectModeName& known : connect_modes)
        names += fmt::format("{}`{}`", names.empty() ? "" : ", ", known.name);
    throw ReadError(fmt::format("unknown variant `{}`, expected one of {}", text, names));
}

ConnectOptions read_options(const Json& value) {
    const Fields fields(value);
    // These fallbacks are part of the protocol: smart_routing is the one flag that falls back to
    // true. An options object with only `anti_dpi` set to true therefore still turns smart routing
    // on.
    return ConnectOptions{
        .anti_dpi = fields.boolean_or("anti_dpi", false),
        .smart_routing = fields.boolean_or("smart_routing", true),
        .protocol = fields.optional_text("protocol"),
        .kill_switch = fields.boolean_or("kill_switch", false),
        .reconnect = fields.boolean_or("reconnect", false),
    };
}

ConnectionStatus read_status(const Fields& fields) {
    std::optional<ConnectMode> mode;
    // Absent and null both leave the mode empty, but a name that is not in connect_modes throws
    // instead of being dropped.
    if (const Json* value = fields.find("mode"); value != nullptr && !value->is_null())
        mode = read_mode(*value, "mode");
    // A braced list is evaluated in order, so with several bad members the first one listed
    // decides the error. The last three members have fallbacks, which lets a status without them
    // still be read.
    return ConnectionStatus{
        .state = fields.text("state"),
        .active_server = fields.optional_text("active_server"),
        .mode = mode,
        .trusted = fields.boolean("trusted"),
        .protection_score = fields.u8("protection_score"),
        .message = fields.text("message"),
        .updated_at = fields.u64("updated_at"),
        .kill_switch = fields.optional_text("kill_switch").value_or("off"),
        .traffic = fields.optional_text("traffic").value_or("unknown"),
        .dns = fields.optional_text("dns").value_or("unknown"),
    };
}

// Missing (a daemon that predates it) or null: empty.
std::vector<std::string> read_text_list(const Fields& fields, std::string_view name) {
    std::vector<std::string> lines;
    const Json* list = fields.find(name);
    if (list == nullptr || list->is_null()) return lines;
    // Checked before the loop, so a single text is not taken for a list of one. Items are read
    // under the list's name, so an error about an item names the list.
    if (!list->is_array()) json::wrong_type(name, "an array");
    for (const Json& line : *list) lines.push_back(json::as_text(line, name));
    return lines;
}

Diagnostics read_diagnostics(const Fields& fields) {
    // The nested status gets a Fields of its own, so its `active_server` is looked up in the inner
    // object and the one below in the outer.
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
        .dns_exposed = read_text_list(fields, "dns_exposed"),
    };
}

// Reads one item of the `servers` array. An error in one view leaves by exception, so the whole
// reply fails rather than coming back with that server left out.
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

// Overloads cannot differ by return type alone, so the unused type_identity argument selects which
// record to build. The requests without data ignore the fields, so extra members are not looked at
// here.
request::Import read(std::type_identity<request::Import>, const Fields& f) { return {.link = f.text("link")}; }
request::SyncCatalog read(std::type_identity<request::SyncCatalog>, const Fields&) { return {}; }
request::SelectServer read(std::type_identity<request::SelectServer>, const Fields& f) {
    return {.index = f.u64("index")};
}
request::Servers read(std::type_identity<request::Servers>, const Fields&) { return {}; }
request::Connect read(std::type_identity<request::Connect>, const Fields& f) {
    // Without an options object the values are those of `{}`, while a present object gets the
    // fallbacks in read_options. The two sets must agree, or leaving out `options` would mean
    // something other than sending an empty object.
    request::Connect connect{.mode = read_mode(f.required("mode"), "mode"), .options = {}};
    // A missing or null `options` means all defaults.
    if (const Json* options = f.find("options"); options != nullptr && !options->is_null())
        connect.options = read_options(*options);
    return connect;
}
request::Disconnect read(std::type_identity<request::Disconnect>, const Fields&) { return {}; }
request::Status read(std::type_identity<request::Status>, const Fields&) { return {}; }
request::Diagnostics read(std::type_identity<request::Diagnostics>, const Fields&) { return {}; }
request::Watch read(std::type_identity<request::Watch>, const Fields&) { return {}; }
request::Exclude read(std::type_identity<request::Exclude>, const Fields& f) { return {.pid = f.u64("pid")}; }
request::Excluded read(std::type_identity<request::Excluded>, const Fields&) { return {}; }

response::Ok read(std::type_identity<response::Ok>, const Fields& f) { return {.message = f.text("message")}; }
response::Error read(std::type_identity<response::Error>, const Fields& f) { return {.message = f.text("message")}; }
// The same Fields that held the tag is passed on, because the status members sit beside `type` and
// not in a nested object.
response::Status read(std::type_identity<response::Status>, const Fields& f) { return {.status = read_status(f)}; }
response::Diagnostics read(std::type_identity<response::Diagnostics>, const Fields& f) {
    return {.diagnostics = read_diagnostics(f)};
}
response::Servers read(std::type_identity<response::Servers>, const Fields& f) {
    response::Servers reply{.active = f.optional_u64("active"), .servers = {}};
    const Json& servers = f.required("servers");
    // An empty array is a valid reply with no servers; any other kind of value is refused before
    // the loop walks it.
    if (!servers.is_array()) throw ReadError("invalid type for field `servers`: expected an array");
    for (const Json& view : servers) reply.servers.push_back(read_server_view(view));
    return reply;
}

response::Excluded read(std::type_identity<response::Excluded>, const Fields& f) {
    // `unavailable` is read apart from the list, so a reply may carry both; `apps` is required
    // even when a reason is given.
    response::Excluded reply{.apps = {}, .unavailable = f.optional_text("unavailable")};
    const Json& apps = f.required("apps");
    if (!apps.is_array()) throw ReadError("invalid type for field `apps`: expected an array");
    for (const Json& value : apps) {
        const Fields app(value);
        reply.apps.push_back(ExcludedApp{.pid = app.u64("pid"), .name = app.text("name"), .uid = app.u64("uid")});
    }
    return reply;
}

template <typename Variant>
Variant read_tagged_record(const Json& value) {
    // One Fields serves both the tag and the members. The tag is read first, since it decides
    // which members are then asked for.
    const Fields fields(value);
    const std::string tag = json::as_text(fields.required("type"), "type");
    // The index sequence counts the variant's alternatives, so a type added to the variant is
    // tried here without a change. It does need a read overload above this template, or the call
    // does not compile.
    return read_tagged<Variant>(
        tag, [&](auto alternative) { return read(alternative, fields); },
        std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace

// Searches the same table as connect_mode_from_string, so the two directions agree.
// default_connect_mode has to stay in connect_modes, because the fallback calls this function
// again and would otherwise never end.
std::string_view to_string(ConnectMode mode) {
    for (const auto& [value, name] : connect_modes)
        if (value == mode) return name;
    // Only a value cast from outside the enum gets here.
    return to_string(default_connect_mode);
}

// The match is exact, case included. An unknown name gives nullopt rather than the default mode,
// and read_mode turns that into an error listing the known names.
std::optional<ConnectMode> connect_mode_from_string(std::string_view text) {
    for (const auto& [value, name] : connect_modes)
        if (name == text) return value;
    return std::nullopt;
}

ConnectionStatus ConnectionStatus::initial(std::uint64_t now) {
    // The members not named here, kill_switch, traffic and dns, keep the defaults declared in the
    // struct.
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

namespace {

std::string watch_update_text(const WatchUpdate& update, int indent) {
    json::Writer out(indent);
    out.begin_object();
    // Uses the tag of a plain status response and the same flat members, then adds two more.
    // read_watch_line relies on this tag to recognise an update.
    out.key("type"), out.text(response::Status::type);
    write_members(out, update.status);
    out.key("seq"), out.number(update.seq);
    out.key("servers_revision"), out.number(update.servers_revision);
    out.end_object();
    return out.take();
}

std::variant<WatchUpdate, response::Error> read_watch_line(const Json& value) {
    const Fields fields(value);
    const std::string tag = json::as_text(fields.required("type"), "type");
    // A watch stream may carry an error in place of an update. Other response tags, such as the
    // one of response::Ok, are refused here although parse_response accepts them.
    if (tag == response::Error::type) return read(std::type_identity<response::Error>{}, fields);
    if (tag != response::Status::type)
        throw ReadError(fmt::format("unknown variant `{}`, expected one of `{}`, `{}`", tag, response::Status::type,
                                    response::Error::type));
    // Both counters are read as plain u64 without a fallback, unlike the later status members.
    return WatchUpdate{
        .status = read_status(fields),
        .seq = fields.u64("seq"),
        .servers_revision = fields.u64("servers_revision"),
    };
}

}  // namespace

// Indent 0 keeps the layout free of line breaks, which suits a protocol that ends a message at the
// first line feed. The indented forms spread one object over several lines, so they do not fit
// there.
std::string encode_request(const IpcRequest& request) { return tagged_text(request, 0); }
std::string encode_response(const IpcResponse& response) { return tagged_text(response, 0); }
std::string encode_response_indented(const IpcResponse& response) { return tagged_text(response, 2); }

// The variant given to the reader decides which tags are accepted: a tag known only among
// responses fails here as an unknown variant.
Result<IpcRequest> parse_request(std::string_view text) {
    return json::read_document(text, read_tagged_record<IpcRequest>);
}

Result<IpcResponse> parse_response(std::string_view text) {
    return json::read_document(text, read_tagged_record<IpcResponse>);
}

std::string encode_watch_update(const WatchUpdate& update) { return watch_update_text(update, 0); }
std::string encode_watch_update_indented(const WatchUpdate& update) { return watch_update_text(update, 2); }

// The caller has to check which alternative came back: an error sent by the other side is a
// successful parse holding response::Error, not a failed Result.
Result<std::variant<WatchUpdate, response::Error>> parse_watch_line(std::string_view text) {
    return json::read_document(text, read_watch_line);
}

}  // namespace zarn
