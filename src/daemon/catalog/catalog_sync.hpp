#pragma once
// Catalog sync: the download on a thread of its own, then the merge into the stored
// list under the store lock, on the file pool.

#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"

namespace zarn {

struct CatalogSettings;
struct ServerStore;
class CatalogDownloader;
class EventLog;

// The daemon's catalog syncs. One runs at a time: a sync asked for while another runs
// shares that one's outcome (its download and its merge), so a burst of requests makes
// one download, and a host that never answers holds one thread, never the file pool.
class CatalogSyncer : public std::enable_shared_from_this<CatalogSyncer> {
public:
    // Each sync's outcome goes to `events`, once however many requests shared it.
    explicit CatalogSyncer(std::shared_ptr<EventLog> events);
    ~CatalogSyncer();
    CatalogSyncer(const CatalogSyncer&) = delete;
    CatalogSyncer& operator=(const CatalogSyncer&) = delete;

    // "added:N;updated:M". The list is saved even when nothing changed.
    asio::awaitable<Result<std::string>> sync(std::shared_ptr<const CatalogSettings> settings, ServerStore store);

    // For the daemon's exit: ends the download in flight at once and refuses every later
    // one, so the syncs waiting on it fail and nothing is merged. Any thread; lasting.
    void shut_down();

private:
    struct Flight;
    void land(const std::shared_ptr<Flight>& flight, Result<std::string> outcome);

    std::shared_ptr<CatalogDownloader> downloader_;
    std::shared_ptr<EventLog> events_;
    std::mutex mutex_;
    std::shared_ptr<Flight> current_;  // the sync running now, if any
};

}  // namespace zarn
