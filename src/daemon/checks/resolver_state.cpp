/*
 * Asks systemd-resolved over the system bus how resolv.conf is managed and which DNS servers and
 * domains each link has. read_resolver_state opens the connection, and read_from fetches three
 * properties in turn through one Reader, which charges them all to a single deadline. The first
 * failure ends the reading, so a caller gets a whole state or an error, never a part. Names for
 * the links are looked up last, from the indexes the servers and domains mention.
 */
#include "daemon/checks/resolver_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

namespace zarn {
namespace {

constexpr const char* resolved = "org.freedesktop.resolve1";
constexpr const char* manager_path = "/org/freedesktop/resolve1";
constexpr const char* manager_interface = "org.freedesktop.resolve1.Manager";
// The whole reading: three properties on one connection.
constexpr std::chrono::milliseconds whole_bound{3000};

// Closing as well as unreferencing is right here because sd_bus_open_system gives a connection of
// its own, shared with no other user of the bus.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd_bus_error that frees itself; starts empty without SD_BUS_ERROR_NULL's compound literal.
struct BusError {
    sd_bus_error error{nullptr, nullptr, 0};
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }

    // Prefers the text that came with the bus error. Otherwise r is used, negated because sd-bus
    // returns errors as negative errno values while strerror expects positive ones.
    std::string why(int r) const { return error.message != nullptr ? error.message : std::strerror(-r); }
};

// Every call gets what is left of the whole bound, so a slow resolved cannot stretch it.
class Reader {
public:
    // The time starts running here, so a Reader is made just before its first property. The steady
    // clock keeps a change of the system time from moving the deadline.
    explicit Reader(sd_bus* bus) : bus_(bus), deadline_(std::chrono::steady_clock::now() + whole_bound) {}

    // The reply is positioned at the property's value. sd-bus fails the call when the value is not
    // of `type`, so callers can read it with that same signature.
    Result<Message> property(const char* member, const char* type) {
        if (Result<void> left = bound(member); !left) return std::unexpected(left.error());
        BusError error;
        sd_bus_message* raw = nullptr;
        const int r =
            sd_bus_get_property(bus_, resolved, manager_path, manager_interface, member, &error.error, &raw, type);
        if (r < 0) return fail(fmt::format("{}: {}", member, error.why(r)));
        return Message(raw);
    }

private:
    Result<void> bound(const char* member) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
        // Zero must not reach sd-bus, which takes it as its own default timeout, and a negative
        // count would become a huge unsigned one. If the first property took 1200 ms, the second
        // may take 1800 ms, passed on as 1800000 microseconds.
        if (left.count() <= 0) return fail(fmt::format("{}: no time left of {} ms", member, whole_bound.count()));
        sd_bus_set_method_call_timeout(bus_, static_cast<std::uint64_t>(left.count()));
        return {};
    }

    sd_bus* bus_;
    std::chrono::steady_clock::time_point deadline_;
};

Result<std::string> read_string(Reader& reader, const char* member) {
    Result<Message> reply = reader.property(member, "s");
    if (!reply) return std::unexpected(reply.error());
    const char* value = nullptr;
    if (const int r = sd_bus_message_read(reply->get(), "s", &value); r < 0)
        return fail(fmt::format("{}: {}", member, std::strerror(-r)));
    // Copied because value points into the reply, which is freed on return.
    return std::string(value);
}

std::optional<std::string> address_text(int family, const void* bytes, std::size_t size) {
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
        if (inet_ntop(family, bytes, text, sizeof text) != nullptr) return std::string(text);
    }
    return std::nullopt;
}

// DNS: a(iiay), the ifindex (0 for the global setting), the address family and its bytes.
Result<std::vector<ResolverServer>> read_servers(Reader& reader) {
    Result<Message> reply = reader.property("DNS", "a(iiay)");
    if (!reply) return std::unexpected(reply.error());
    sd_bus_message* m = reply->get();
    std::vector<ResolverServer> servers;
    int r = sd_bus_message_enter_container(m, 'a', "(iiay)");
    // r carries the state of the whole walk: positive when a struct was entered, 0 at the end of
    // the array, negative on an error. Each break below leaves it negative, so the one check after
    // the loop catches failures from every step.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iiay")) > 0) {
        std::int32_t ifindex = 0;
        std::int32_t family = 0;
        const void* bytes = nullptr;
        std::size_t size = 0;
        if ((r = sd_bus_message_read(m, "ii", &ifindex, &family)) < 0) break;
        // Borrows the bytes from the message, so they are turned into text while reply is still
        // alive.
        if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) break;
        // The struct has to be left before the next one in the array can be entered.
        if ((r = sd_bus_message_exit_container(m)) < 0) break;
        // A family this reader does not know names no server it can judge.
        if (std::optional<std::string> text = address_text(family, bytes, size))
            servers.push_back({.ifindex = ifindex, .address = std::move(*text)});
    }
    if (r < 0) return fail(fmt::format("DNS: {}", std::strerror(-r)));
    return servers;
}

// Domains: a(isb), the ifindex, the domain and whether it only routes.
Result<std::vector<ResolverDomain>> read_domains(Reader& reader) {
    Result<Message> reply = reader.property("Domains", "a(isb)");
    if (!reply) return std::unexpected(reply.error());
    sd_bus_message* m = reply->get();
    std::vector<ResolverDomain> domains;
    int r = sd_bus_message_enter_container(m, 'a', "(isb)");
    // The same walk as in read_servers, with r again deciding between end and error.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isb")) > 0) {
        std::int32_t ifindex = 0;
        const char* name = nullptr;
        // An int and not a bool: sd-bus stores a 'b' as an int through the pointer, which would
        // overrun a smaller variable.
        int routing_only = 0;
        if ((r = sd_bus_message_read(m, "isb", &ifindex, &name, &routing_only)) < 0) break;
        if ((r = sd_bus_message_exit_container(m)) < 0) break;
        domains.push_back({.ifindex = ifindex, .name = name, .routing_only = routing_only != 0});
    }
    if (r < 0) return fail(fmt::format("Domains: {}", std::strerror(-r)));
    return domains;
}

// A link can vanish between resolved's reply and this lookup; its number then stands in for the
// name, so the reading does not fail.
std::string link_name(int ifindex) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr) return name;
    return std::to_string(ifindex);
}

Result<ResolverState> read_from(sd_bus* bus) {
    Reader reader(bus);
    ResolverState state;
    Result<std::string> mode = read_string(reader, "ResolvConfMode");
    if (!mode) return std::unexpected(mode.error());
    state.resolv_conf_mode = std::move(*mode);
    Result<std::vector<ResolverServer>> servers = read_servers(reader);
    if (!servers) return std::unexpected(servers.error());
    state.servers = std::move(*servers);
    Result<std::vector<ResolverDomain>> domains = read_domains(reader);
    if (!domains) return std::unexpected(domains.error());
    state.domains = std::move(*domains);

    // The set names each link once, in rising order: servers on 0, 2 and 2 with a domain on 5 give
    // links 2 and 5.
    std::set<int> indexes;
    for (const ResolverServer& server : state.servers) indexes.insert(server.ifindex);
    for (const ResolverDomain& domain : state.domains) indexes.insert(domain.ifindex);
    indexes.erase(0);  // the global setting is no link
    for (const int ifindex : indexes) state.links.push_back({.ifindex = ifindex, .name = link_name(ifindex)});
    return state;
}

}  // namespace

// Blocks the calling thread while it waits for replies. The time bound covers the property calls
// only, since the Reader is made after the connection is open.
Result<ResolverState> read_resolver_state() {
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_system(&raw); r < 0)
        return fail(Error{.message = "systemd-resolved is not reachable",
                          .causes = {fmt::format("the system bus: {}", std::strerror(-r))}});
    // Owned only once opening has succeeded; from here both returns close the connection.
    Bus bus(raw);
    Result<ResolverState> state = read_from(bus.get());
    if (!state)
        return fail(
            Error{.message = "systemd-resolved did not say where DNS queries go", .causes = {state.error().message}});
    return state;
}

}  // namespace zarn
