/*
 * Both variables pass through one filter, so each member ends up absent or non-empty; the overload
 * without arguments supplies the process's own environment.
 */
#include "core/trust_store.hpp"

namespace zarn {

TrustStore TrustStore::from_env(const EnvironmentLookup& variable) {
    auto set = [&](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = variable(name);
        if (value && value->empty()) return std::nullopt;
        return value;
    };
    return TrustStore{.file = set("SSL_CERT_FILE"), .directory = set("SSL_CERT_DIR")};
}

TrustStore TrustStore::from_env() { return from_env(process_environment); }

}  // namespace zarn
