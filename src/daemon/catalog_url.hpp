#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zarn {

inline constexpr const char* catalog_url_variable = "ZARN_CATALOG_URL";

// The catalog URL the daemon uses: ZARN_CATALOG_URL when set and not empty (for
// packagers and tests), otherwise the one this build was made with.
std::string resolve_catalog_url(const std::function<std::optional<std::string>(const char*)>& variable);
std::string resolve_catalog_url();

}  // namespace zarn
