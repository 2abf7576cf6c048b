#pragma once
// Where the daemon fetches the server catalog from and how: resolved once at start.

#include <string>

#include "core/error.hpp"
#include "daemon/catalog/catalog_fetch.hpp"

namespace zarn {

inline constexpr const char* catalog_url_variable = "ZARN_CATALOG_URL";

struct CatalogSettings {
    std::string url;
    CatalogLimits limits;
    TrustStore trust;

    // The URL is ZARN_CATALOG_URL when set and not empty (for packagers and tests),
    // otherwise the one this build was made with.
    static Result<CatalogSettings> from_env(const EnvironmentLookup& variable);
    static Result<CatalogSettings> from_env();
};

}  // namespace zarn
