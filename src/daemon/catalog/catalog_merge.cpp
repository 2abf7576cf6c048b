/*
 * Folds downloaded catalog entries into the stored list in one pass, using a map from server key
 * to position that grows as entries are appended. Positions are kept rather than references
 * because an append may reallocate the vector.
 */
#include "daemon/catalog/catalog_merge.hpp"

#include <unordered_map>

#include <fmt/format.h>

namespace zarn {

void refresh_from_catalog(Server& stored, Server&& fresh) {
    stored.name = std::move(fresh.name);
    stored.host = std::move(fresh.host);
    stored.address = std::move(fresh.address);
    stored.protocol = std::move(fresh.protocol);
    stored.smart_routing = fresh.smart_routing;
    stored.anti_dpi = fresh.anti_dpi;
    // A catalog that leaves credentials out must not erase the ones a link brought.
    if (!fresh.username.empty()) stored.username = std::move(fresh.username);
    if (!fresh.password.empty()) stored.password = std::move(fresh.password);
}

MergeCounts merge_catalog(ServersFile& file, RemoteServersFile catalog) {
    std::vector<Server>& servers = file.servers;
    // Key to the first stored server with it; emplace keeps the first of duplicates.
    std::unordered_map<std::string, std::size_t> first_with_key;
    first_with_key.reserve(servers.size() + catalog.servers.size());
    for (std::size_t index = 0; index < servers.size(); ++index)
        first_with_key.emplace(server_key(servers[index]), index);

    MergeCounts counts;
    for (RemoteServer& entry : catalog.servers) {
        std::optional<Server> fresh = std::move(entry).into_server();
        // An entry that yields no server is skipped and counts as neither added nor updated.
        if (!fresh) continue;
        // The size is the index a new server gets from the push_back below. With 3 stored servers,
        // a new key maps to 3, and a later entry with that key refreshes servers[3].
        auto [place, is_new] = first_with_key.try_emplace(server_key(*fresh), servers.size());
        if (is_new) {
            servers.push_back(std::move(*fresh));
            ++counts.added;
        } else {
            refresh_from_catalog(servers[place->second], std::move(*fresh));
            ++counts.updated;
        }
    }
    // An index of 5 in a list of 3 becomes 0; an empty list keeps whatever it had.
    if (!servers.empty() && (!file.active || *file.active >= servers.size())) file.active = 0;
    return counts;
}

std::string merge_summary(const MergeCounts& counts) {
    return fmt::format("added:{};updated:{}", counts.added, counts.updated);
}

}  // namespace zarn
