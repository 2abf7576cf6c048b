/*
 * Fetches one short text over verified HTTPS with a fresh libcurl handle per call. fetch_public_ip
 * prepares curl once per process, sets up the handle, lets append_body collect the answer in a
 * local Body and turns the result into text or an error. Body.too_large carries the reason for a
 * stop out of the callback, since curl itself reports only a write error.
 */
#include "ui/gateways/public_ip.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/overridable_setting.hpp"
#include "core/text.hpp"
#include "core/trust_store.hpp"
#include "core/verified_get.hpp"
#include "ui/ui_build_settings.hpp"

namespace zarn::ui {
namespace {

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Body {
    std::string bytes;
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<Body*>(target);
    const std::size_t length = size * count;
    // The subtraction cannot wrap, as the stored bytes never exceed the limit: with 65,000 of
    // 65,536 held, a chunk of 536 fits and one of 537 ends the transfer.
    if (length > public_ip_max_body - body.bytes.size()) {
        body.too_large = true;
        return 0;  // ends the transfer with a write error
    }
    body.bytes.append(data, length);
    return length;
}

// curl_global_init is not thread-safe against other curl calls: once, before the first.
bool curl_ready() {
    static std::once_flag once;
    // Keeps the first call's result, so a failed start is not tried again and later calls get the
    // same error.
    static CURLcode initialised = CURLE_FAILED_INIT;
    std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return initialised == CURLE_OK;
}

}  // namespace

std::string public_ip_url() { return overridable_setting(public_ip_url_variable, build_settings::public_ip_url); }

Outcome<std::string> fetch_public_ip() {
    if (!curl_ready()) return std::unexpected("cannot initialise the HTTPS client");
    const std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected("cannot create an HTTPS client");
    CURL* curl = handle.get();

    const std::string url = public_ip_url();
    const TrustStore trust = TrustStore::from_env();
    Body body;
    char detail[CURL_ERROR_SIZE] = {};
    // The answer says where this machine is: it is asked for over verified HTTPS only.
    prepare_verified_get(curl, url, trust);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);  // 400 to 599 end the transfer as errors
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(public_ip_limit.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    const CURLcode outcome = curl_easy_perform(curl);
    // Tested before the curl code, which is a failure here too, so that the text names the size.
    if (body.too_large)
        return std::unexpected(fmt::format("public IP answer is larger than {} bytes", public_ip_max_body));
    if (outcome != CURLE_OK)
        return std::unexpected(detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(outcome));
    return std::string(trim_unicode_space(utf8_lossy(body.bytes)));
}

}  // namespace zarn::ui
