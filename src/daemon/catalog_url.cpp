/*
 * Picks the catalog URL through a variable lookup passed in, or the process's own when none is
 * given; an empty value counts as unset.
 */
#include "catalog_url.hpp"

#include "build_settings.hpp"
#include "runtime_options.hpp"

namespace zarn {

std::string resolve_catalog_url(const std::function<std::optional<std::string>(const char*)>& variable) {
    if (std::optional<std::string> url = variable(catalog_url_variable); url && !url->empty()) return *url;
    return std::string(build_settings::catalog_url);
}

std::string resolve_catalog_url() { return resolve_catalog_url(PathContext::from_process().variable); }

}  // namespace zarn
