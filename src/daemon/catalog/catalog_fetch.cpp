#include "daemon/catalog/catalog_fetch.hpp"

#include <charconv>
#include <limits>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/verified_get.hpp"
#include "daemon/catalog/url_redaction.hpp"

namespace zarn {
namespace {

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct MultiHandleDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

struct Body {
    std::string bytes;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<Body*>(target);
    const std::size_t length = size * count;
    if (length > body.limit - body.bytes.size()) {
        body.too_large = true;
        return 0;  // ends the transfer with a write error
    }
    body.bytes.append(data, length);
    return length;
}

Result<std::uint64_t> positive_number(const EnvironmentLookup& variable, const char* name, std::uint64_t fallback) {
    const std::optional<std::string> text = variable(name);
    if (!text || text->empty()) return fallback;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The HTTPS library takes these as a long.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    if (error != std::errc{} || end != text->data() + text->size() || value == 0 || value > largest)
        return fail(fmt::format("{} must be a whole number from 1 to {}, not \"{}\"", name, largest, *text));
    return value;
}

}  // namespace

Result<CatalogLimits> CatalogLimits::from_env(const EnvironmentLookup& variable) {
    const CatalogLimits defaults;
    auto connect = positive_number(variable, "ZARN_CATALOG_CONNECT_TIMEOUT_MS", defaults.connect.count());
    if (!connect) return fail(connect.error());
    auto total = positive_number(variable, "ZARN_CATALOG_TIMEOUT_MS", defaults.total.count());
    if (!total) return fail(total.error());
    auto max_body = positive_number(variable, "ZARN_CATALOG_MAX_BYTES", defaults.max_body);
    if (!max_body) return fail(max_body.error());
    return CatalogLimits{
        .connect = std::chrono::milliseconds(*connect),
        .total = std::chrono::milliseconds(*total),
        .max_body = static_cast<std::size_t>(*max_body),
    };
}

void TransferStop::request() {
    std::lock_guard hold(mutex_);
    requested_ = true;
    if (transfer_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(transfer_));
}

bool TransferStop::requested() const {
    std::lock_guard hold(mutex_);
    return requested_;
}

// Makes one transfer the one a TransferStop wakes, for as long as it lives. The multi
// handle is forgotten under the stop's lock before it is cleaned up, so a request()
// never wakes a handle that is gone.
class TransferWatch {
public:
    TransferWatch(TransferStop& stop, CURLM* transfer) : stop_(stop) {
        std::lock_guard hold(stop_.mutex_);
        stop_.transfer_ = transfer;
    }
    ~TransferWatch() {
        std::lock_guard hold(stop_.mutex_);
        stop_.transfer_ = nullptr;
    }
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;

private:
    TransferStop& stop_;
};

namespace {

// Drives the transfer of `easy` to its end: its outcome, or nothing once `stop` is
// requested. curl_multi_poll also returns when request() wakes it, so a stop ends
// even a transfer that waits on a silent host at once.
std::optional<CURLcode> perform(CURL* easy, TransferStop& stop) {
    std::unique_ptr<CURLM, MultiHandleDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    std::optional<CURLcode> outcome;
    {
        const TransferWatch watch(stop, multi.get());
        for (int running = 1; running > 0 && !stop.requested();) {
            CURLMcode code = curl_multi_perform(multi.get(), &running);
            // Also bounded by the library's own timers, which it wakes up for.
            if (code == CURLM_OK && running > 0) code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
            if (code != CURLM_OK) {
                outcome = CURLE_RECV_ERROR;
                break;
            }
        }
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
            if (message->msg == CURLMSG_DONE) outcome = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), easy);
    return outcome;
}

std::unexpected<Error> stopped(const std::string& shown_url) {
    return fail(fmt::format("catalog request to {} stopped: the daemon is shutting down", shown_url));
}

}  // namespace

Result<std::string> fetch_catalog(const std::string& url, const CatalogLimits& limits, const TrustStore& trust,
                                  TransferStop& stop) {
    const std::string shown = redact_url_password(url);
    if (stop.requested()) return stopped(shown);
    std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
    if (!handle) return fail("cannot create an HTTPS client");
    CURL* curl = handle.get();

    Body body;
    body.limit = limits.max_body;
    char detail[CURL_ERROR_SIZE] = {};
    // The catalog carries credentials: it is fetched over verified HTTPS only.
    prepare_verified_get(curl, url, trust);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    // A transfer is only ever abandoned when the daemon stops: leave a name lookup
    // still running to itself rather than wait for it.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    const std::optional<CURLcode> outcome = perform(curl, stop);
    if (!outcome) return stopped(shown);
    if (body.too_large || *outcome == CURLE_FILESIZE_EXCEEDED)
        return fail(fmt::format("catalog from {} is larger than {} bytes", shown, limits.max_body));
    if (*outcome != CURLE_OK) {
        const std::string reason = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(*outcome);
        return fail(fmt::format("catalog request to {} failed: {}", shown, reason));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
        // After redirects, the address that answered: it may carry credentials of its own.
        const char* final_url = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
        return fail(fmt::format("catalog request failed: HTTP status {} {} for {}", status,
                                status < 500 ? "(client error)" : "(server error)",
                                final_url ? redact_url_password(final_url) : shown));
    }
    return std::move(body.bytes);
}

}  // namespace zarn
