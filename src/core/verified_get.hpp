#pragma once
// One HTTPS GET set up the same way wherever the suite fetches something: the daemon's
// catalog (which carries credentials) and the GUI's public-IP lookup (which says where
// the machine is). Lives in its own library, zarn_https, so that programs without HTTPS
// do not link the HTTPS library.

#include <string>

#include <curl/curl.h>

#include "core/trust_store.hpp"

namespace zarn {

// Sets `curl` up for a GET of `url` that speaks only HTTPS, redirects included (at most
// 10), verifies the peer's certificate and name against `trust`, and raises no signals
// (callers run it on threads of their own). Time limits, the body and the error buffer
// are the caller's.
void prepare_verified_get(CURL* curl, const std::string& url, const TrustStore& trust);

}  // namespace zarn
