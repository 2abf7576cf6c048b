#pragma once
// Downloading the server catalog: one HTTPS GET with the certificate verified.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/trust_store.hpp"

namespace zarn {

// Bounds on one catalog request, so that a server that never answers cannot hold a
// sync forever. The environment may change them (ZARN_CATALOG_CONNECT_TIMEOUT_MS,
// ZARN_CATALOG_TIMEOUT_MS, ZARN_CATALOG_MAX_BYTES), for tests and unusual networks.
struct CatalogLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{60'000};
    std::size_t max_body = 16 * 1024 * 1024;

    static Result<CatalogLimits> from_env(const EnvironmentLookup& variable);
    bool operator==(const CatalogLimits&) const = default;
};

// Lets another thread end a catalog transfer in flight at once, so that a host that
// never answers cannot keep the daemon from exiting for the whole time limit.
class TransferStop {
public:
    // Ends the transfer in flight, if any, and refuses every later one. Any thread.
    void request();
    bool requested() const;

private:
    friend class TransferWatch;
    mutable std::mutex mutex_;
    bool requested_ = false;
    void* transfer_ = nullptr;  // the transfer in flight (its multi handle), woken by request()
};

// The body of the catalog at `url` (https only, redirects included, at most ten),
// once the final status is below 400; an error when `stop` is requested first.
// Blocks, up to the time limit: run it on a thread of its own, never on the pool that
// file work uses. Proxies come from the usual environment variables. Error messages
// give addresses without their password.
Result<std::string> fetch_catalog(const std::string& url, const CatalogLimits& limits, const TrustStore& trust,
                                  TransferStop& stop);

}  // namespace zarn
