/*
 * Turns each call from the GUI into one exchange with the daemon and reduces the answer to a typed
 * value or one line of error text. Daemon calls go through request(), which puts a failed exchange
 * and an error reply on the same error side. The reply then passes through expect() or
 * message_of_ok_or_status(), which pick out the wanted kind and make an error of any other.
 * Latency, public IP and journal calls bypass the socket and forward to functions of their own.
 */
#include "ui/gateways/controller.hpp"

#include <utility>
#include <variant>

#include "core/runtime_options.hpp"
#include "core/send_request.hpp"
#include "ui/gateways/daemon_journal.hpp"
#include "ui/gateways/latency_probe.hpp"
#include "ui/gateways/public_ip.hpp"

namespace zarn::ui {
namespace {

std::unexpected<std::string> unexpected_reply(const IpcResponse& reply) {
    return std::unexpected("unexpected response: " + encode_response(reply));
}

// What `take` makes of the reply when it is a `Reply`; any other kind is a failure that
// names what came. (g++ 12's std::expected has no transform yet.)
template <typename Reply, typename Take>
auto expect(Outcome<IpcResponse> reply, Take take) -> Outcome<decltype(take(std::declval<Reply>()))> {
    // Tested before the dereference below, which needs a reply to be there. A Status reply to
    // request::Servers passes this line, fails the get_if and ends as "unexpected response: ...".
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto* wanted = std::get_if<Reply>(&*reply)) return take(std::move(*wanted));
    return unexpected_reply(*reply);
}

// Commands that change the connection answer "ok" or the status they left behind.
Outcome<std::string> message_of_ok_or_status(Outcome<IpcResponse> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    // expect() accepts a single reply kind; here two count as success, and each keeps its message
    // in a different place.
    if (auto* ok = std::get_if<response::Ok>(&*reply)) return std::move(ok->message);
    // A status counts as success whatever state it describes; only its message goes on to the
    // caller.
    if (auto* status = std::get_if<response::Status>(&*reply)) return std::move(status->status.message);
    return unexpected_reply(*reply);
}

Outcome<std::string> message_of_ok(Outcome<IpcResponse> reply) {
    return expect<response::Ok>(std::move(reply), [](response::Ok ok) { return std::move(ok.message); });
}

}  // namespace

ZarnController::ZarnController()
    : ZarnController(RuntimeOptions::from_env(std::nullopt, std::nullopt, std::nullopt).socket_path) {}

ZarnController::ZarnController(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {}

ZarnController::~ZarnController() = default;

Outcome<IpcResponse> ZarnController::request(const IpcRequest& request) {
    Result<IpcResponse> reply = send_request_blocking(socket_path_, request);
    // The GUI shows one line: the causes behind a failure stay out of it.
    if (!reply) return std::unexpected(std::move(reply.error().message));
    // An error reply arrives through a successful exchange, so it has to be caught separately.
    // Past this line no caller sees response::Error, and the helpers above need no case for it.
    if (auto* error = std::get_if<response::Error>(&*reply)) return std::unexpected(std::move(error->message));
    return std::move(*reply);
}

Outcome<ConnectionStatus> ZarnController::status() {
    return expect<response::Status>(request(request::Status{}),
                                    [](response::Status reply) { return std::move(reply.status); });
}

Outcome<ServerList> ZarnController::servers() {
    return expect<response::Servers>(request(request::Servers{}), [](response::Servers reply) {
        // The active index is passed on as it came, without comparing it to the length of the
        // list, so code that indexes with it has to do that itself.
        return ServerList{.active_index = reply.active, .servers = std::move(reply.servers)};
    });
}

Outcome<Diagnostics> ZarnController::diagnostics() {
    return expect<response::Diagnostics>(request(request::Diagnostics{}),
                                         [](response::Diagnostics reply) { return std::move(reply.diagnostics); });
}

Outcome<response::Excluded> ZarnController::excluded() {
    return expect<response::Excluded>(request(request::Excluded{}), [](response::Excluded reply) { return reply; });
}

Outcome<std::string> ZarnController::connect(ConnectMode mode, ConnectOptions options) {
    return message_of_ok_or_status(request(request::Connect{.mode = mode, .options = std::move(options)}));
}

Outcome<std::string> ZarnController::disconnect() { return message_of_ok_or_status(request(request::Disconnect{})); }

Outcome<std::string> ZarnController::sync_servers() { return message_of_ok(request(request::SyncCatalog{})); }

Outcome<std::string> ZarnController::import_access(std::string link) {
    return message_of_ok(request(request::Import{.link = std::move(link)}));
}

Outcome<std::string> ZarnController::select_server(std::uint64_t index) {
    return message_of_ok(request(request::SelectServer{.index = index}));
}

Outcome<std::chrono::nanoseconds> ZarnController::measure_latency(const ServerView& server) {
    // The temporary string from latency_target() lives until the whole call returns, so the view
    // that probe_latency() takes stays valid.
    return probe_latency(latency_target(server));
}

Outcome<std::string> ZarnController::public_ip() { return fetch_public_ip(); }

Outcome<std::vector<std::string>> ZarnController::daemon_logs() { return read_daemon_journal(); }

}  // namespace zarn::ui
