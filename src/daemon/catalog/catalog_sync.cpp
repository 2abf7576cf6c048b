/*
 * Runs a catalog sync as one spawned task that requests share: download, then load, merge and save
 * under the store lock. The first request creates a Flight and spawns the task; later ones find it
 * in current_ and wait on the same event. When the task ends, land logs the outcome, stores it in
 * the Flight, clears current_ and wakes the waiters, in that order.
 */
#include "daemon/catalog/catalog_sync.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core/async.hpp"
#include "daemon/async/async_event.hpp"
#include "daemon/catalog/catalog_downloader.hpp"
#include "daemon/catalog/catalog_merge.hpp"
#include "daemon/event_log.hpp"
#include "daemon/store/server_store.hpp"

namespace zarn {
namespace {

// Load, merge and save as one step under the store lock.
asio::awaitable<Result<MergeCounts>> merge_into_store(ServerStore store, RemoteServersFile catalog) {
    // Held until this coroutine ends, so no other holder of the lock can save between the load and
    // the save.
    const auto held = co_await store.lock->lock();
    Result<ServersFile> file = co_await load_servers(store);
    if (!file) co_return fail(file.error());
    const MergeCounts counts = merge_catalog(*file, std::move(catalog));
    if (Result<void> saved = co_await save_servers(store, *file); !saved) co_return fail(saved.error());
    co_return counts;
}

// The network part first, without the store lock: a slow catalog holds up no import.
asio::awaitable<Result<std::string>> download_and_merge(std::shared_ptr<CatalogDownloader> downloader,
                                                        std::shared_ptr<const CatalogSettings> settings,
                                                        ServerStore store) {
    Result<RemoteServersFile> catalog = co_await downloader->download(std::move(settings));
    if (!catalog) co_return fail(catalog.error());
    Result<MergeCounts> counts = co_await merge_into_store(std::move(store), std::move(*catalog));
    if (!counts) co_return fail(counts.error());
    co_return merge_summary(*counts);
}

}  // namespace

// What the requests sharing one sync wait on. Each holds it by shared_ptr, so it outlives its
// removal from current_.
struct CatalogSyncer::Flight {
    AsyncEvent landed;
    Result<std::string> outcome;  // set before `landed`
};

CatalogSyncer::CatalogSyncer(std::shared_ptr<EventLog> events)
    : downloader_(std::make_shared<CatalogDownloader>()), events_(std::move(events)) {}

CatalogSyncer::~CatalogSyncer() = default;

void CatalogSyncer::shut_down() { downloader_->shut_down(); }

// A request that joins a running sync gets that sync's outcome; its own settings and store go
// unused.
asio::awaitable<Result<std::string>> CatalogSyncer::sync(std::shared_ptr<const CatalogSettings> settings,
                                                         ServerStore store) {
    std::shared_ptr<Flight> flight;
    bool first = false;
    {
        std::lock_guard hold(mutex_);
        if (!current_) {
            current_ = std::make_shared<Flight>();
            first = true;
        }
        flight = current_;
    }
    if (first) {
        // Spawned apart from this request, so that a client that goes away does not end
        // the sync that others wait for.
        const auto executor = co_await asio::this_coro::executor;
        auto task = download_and_merge(downloader_, std::move(settings), std::move(store));
        asio::co_spawn(executor, std::move(task),
                       [self = shared_from_this(), flight](std::exception_ptr thrown, Result<std::string> outcome) {
                           // Reached whether the task returned or threw; without it the waiters
                           // would never wake. The captured self keeps the syncer alive until
                           // then.
                           self->land(flight, spawned_result(thrown, std::move(outcome)));
                       });
    }
    co_await flight->landed.wait();
    // Copied, not moved, since other waiters read the same outcome.
    co_return flight->outcome;
}

void CatalogSyncer::land(const std::shared_ptr<Flight>& flight, Result<std::string> outcome) {
    if (outcome) events_->info("catalog sync: " + *outcome);
    else events_->warning("catalog sync failed: " + outcome.error().one_line());
    flight->outcome = std::move(outcome);
    {
        std::lock_guard hold(mutex_);
        // Cleared before the event is set: otherwise a waiter that woke and asked again could join
        // this finished flight and get its old outcome.
        if (current_ == flight) current_.reset();  // a sync asked for from now on downloads afresh
    }
    flight->landed.set();
}

}  // namespace zarn
