#include "core/verified_get.hpp"

namespace zarn {

void prepare_verified_get(CURL* curl, const std::string& url, const TrustStore& trust) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Never in the clear, not even by a redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust.file) curl_easy_setopt(curl, CURLOPT_CAINFO, trust.file->c_str());
    if (trust.directory) curl_easy_setopt(curl, CURLOPT_CAPATH, trust.directory->c_str());
    // Several threads; no SIGALRM for name lookups.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace zarn
