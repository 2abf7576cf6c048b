#pragma once
// Where HTTPS clients take their certificate authorities from: the system's store unless
// SSL_CERT_FILE or SSL_CERT_DIR name another, as OpenSSL programs do. The HTTPS library
// does not read these by itself, so the daemon's catalog fetch and the GUI's public-IP
// lookup hand them on; tests use them to trust a throwaway authority of their own.

#include <optional>
#include <string>

#include "core/environment.hpp"

namespace zarn {

struct TrustStore {
    std::optional<std::string> file;
    std::optional<std::string> directory;

    // A variable that is set but empty counts as unset.
    static TrustStore from_env(const EnvironmentLookup& variable);
    // From this process's environment.
    static TrustStore from_env();
    bool operator==(const TrustStore&) const = default;
};

}  // namespace zarn
