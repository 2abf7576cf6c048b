/*
 * Gathers the URL, the limits and the trust store through one variable lookup, so a caller can
 * supply all three without touching the process environment.
 */
#include "daemon/catalog/catalog_settings.hpp"

#include "core/build_settings.hpp"

namespace zarn {

Result<CatalogSettings> CatalogSettings::from_env(const EnvironmentLookup& variable) {
    Result<CatalogLimits> limits = CatalogLimits::from_env(variable);
    // An error in the limits fails the whole settings.
    if (!limits) return fail(limits.error());
    std::optional<std::string> url = variable(catalog_url_variable);
    return CatalogSettings{
        .url = url && !url->empty() ? std::move(*url) : std::string(build_settings::catalog_url),
        .limits = *limits,
        .trust = TrustStore::from_env(variable),
    };
}

Result<CatalogSettings> CatalogSettings::from_env() { return from_env(process_environment); }

}  // namespace zarn
