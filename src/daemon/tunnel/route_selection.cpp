/*
 * Turns the stored server list and a route mode into the one server to connect to. The list is
 * first reduced to an ordered row of candidates, with no network traffic, and these are then
 * probed over TCP one after another until one answers. A stage that fails ends the selection with
 * its own error, so the caller learns which condition was not met.
 */
#include "daemon/tunnel/route_selection.hpp"

#include <algorithm>

#include "daemon/tunnel/route_probe.hpp"

namespace zarn {
namespace {

// The active server when the stored index points at one.
std::optional<std::size_t> active_index(const ServersFile& file) {
    if (!file.active || *file.active >= file.servers.size()) return std::nullopt;
    return static_cast<std::size_t>(*file.active);
}

// Tells a missing selection from an index past the end of the list, so that each gets its own
// message; active_index() alone returns nothing for both.
Result<std::vector<std::size_t>> manual_candidate(const ServersFile& file) {
    if (!file.active) return fail("no server selected");
    const std::optional<std::size_t> active = active_index(file);
    if (!active) return fail("selected server is not available");
    if (!has_credentials(file.servers[*active])) return fail("selected server has no credentials");
    return std::vector<std::size_t>{*active};
}

}  // namespace

Result<std::vector<std::size_t>> connect_candidates(const ServersFile& file, ConnectMode mode) {
    if (file.servers.empty()) return fail("no servers imported");
    if (mode == ConnectMode::manual) return manual_candidate(file);

    const auto& servers = file.servers;
    bool any_trusted = false;
    if (mode == ConnectMode::secure) {
        for (const Server& server : servers) any_trusted = any_trusted || is_trusted_zarn_server(server);
    }
    // Trust is counted above even for a server without credentials. If the only trusted server
    // lacks them, secure mode yields no candidates rather than falling back to the others.
    const auto eligible = [&](std::size_t index) {
        return has_credentials(servers[index]) && (!any_trusted || is_trusted_zarn_server(servers[index]));
    };

    std::vector<std::size_t> candidates;
    // In secure mode only a trusted active server goes first, even when all are candidates.
    const auto active = active_index(file);
    if (active && eligible(*active) && (mode != ConnectMode::secure || is_trusted_zarn_server(servers[*active])))
        candidates.push_back(*active);
    // The active server is not skipped here: with servers 0, 1 and 2 eligible and 1 active, the
    // order outside secure mode is 1, 0, 1, 2.
    for (std::size_t index = 0; index < servers.size(); ++index) {
        if (eligible(index)) candidates.push_back(index);
    }
    return candidates;
}

Result<std::vector<Server>> candidate_servers(const ServersFile& file, ConnectMode mode) {
    Result<std::vector<std::size_t>> indexes = connect_candidates(file, mode);
    if (!indexes) return fail(indexes.error());
    std::vector<Server> servers;
    servers.reserve(indexes->size());
    for (std::size_t index : *indexes) servers.push_back(file.servers[index]);
    return servers;
}

asio::awaitable<Result<std::size_t>> first_reachable(std::vector<Server> candidates, ConnectMode mode,
                                                     std::shared_ptr<StopSignal> stop, ProbeLimits limits) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + limits.total;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        if (stop && stop->stopped()) break;
        // Rounded up, so that a last fraction of a millisecond counts as 1 ms and not as a spent
        // total.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        const bool answered = co_await route_available(candidates[index], std::min(limits.each, left), stop);
        if (answered) co_return index;
    }
    // An empty candidate list, a stop and a spent total end here too, with the same message.
    co_return fail(mode == ConnectMode::manual ? "selected server is unreachable"
                                               : "no reachable server with credentials");
}

asio::awaitable<Result<Server>> select_server(ServerStore store, ConnectMode mode, std::shared_ptr<StopSignal> stop,
                                              ProbeLimits limits) {
    Result<ServersFile> file = co_await load_servers(std::move(store));
    if (!file) co_return fail(file.error());
    Result<std::vector<Server>> candidates = candidate_servers(*file, mode);
    if (!candidates) co_return fail(candidates.error());
    auto probing = first_reachable(*candidates, mode, std::move(stop), limits);
    Result<std::size_t> chosen = co_await std::move(probing);
    if (!chosen) co_return fail(chosen.error());
    // first_reachable() got a copy, so its index still fits this list and the server can be moved
    // out.
    co_return std::move((*candidates)[*chosen]);
}

}  // namespace zarn
