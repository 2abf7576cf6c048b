#pragma once
// Folding the remote catalog into the stored server list.

#include <cstdint>
#include <string>

#include "core/server.hpp"

namespace zarn {

struct MergeCounts {
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
    bool operator==(const MergeCounts&) const = default;
};

// Each usable catalog entry, in order, refreshes the first stored server with its key
// (entries appended earlier in the same merge included) or is appended. A refresh
// takes the catalog's name, host, address, protocol and flags, its username and
// password only when not empty, and keeps the stored link and subscription fields.
// Afterwards a list that is not empty has an active server: the first, when the stored
// index is missing or out of range. Each entry's match is found through an index of
// keys, so a large catalog costs linear time.
MergeCounts merge_catalog(ServersFile& file, RemoteServersFile catalog);

// The refresh of one stored server from its catalog entry.
void refresh_from_catalog(Server& stored, Server&& fresh);

// "added:N;updated:M", the reply to a sync.
std::string merge_summary(const MergeCounts& counts);

}  // namespace zarn
