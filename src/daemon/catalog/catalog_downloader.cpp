#include "daemon/catalog/catalog_downloader.hpp"

#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/catalog/url_redaction.hpp"

namespace zarn {
namespace {

Result<RemoteServersFile> download_now(const CatalogSettings& settings, TransferStop& stop) {
    Result<std::string> body = fetch_catalog(settings.url, settings.limits, settings.trust, stop);
    if (!body) return fail(body.error());
    Result<RemoteServersFile> catalog = parse_remote_servers_file(*body);
    // Said apart from a broken servers.json, whose error reads alike.
    if (!catalog)
        return fail(fmt::format("catalog from {} is not valid: {}", redact_url_password(settings.url),
                                catalog.error().message));
    return catalog;
}

}  // namespace

CatalogDownloader::~CatalogDownloader() { shut_down(); }

void CatalogDownloader::shut_down() {
    stop_.request();  // first: a job refused for stopping_ then fails without a transfer
    {
        std::lock_guard hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Once this returns, the thread has handed over every outcome and posts nothing more.
    std::call_once(joined_, [this] {
        if (!thread_.joinable()) return;  // never started
        // The last owner may be a coroutine frame that only this thread still held.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    });
}

asio::awaitable<Result<RemoteServersFile>> CatalogDownloader::download(
    std::shared_ptr<const CatalogSettings> settings) {
    // Named, not a temporary in the co_await (docs/hacking.md, "GCC 12 and co_await").
    auto initiate = [this, &settings](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        enqueue(Job{
            .settings = settings,
            .done =
                [handler = std::move(handler), work = std::move(work)](Result<RemoteServersFile> outcome) mutable {
                    // Resumed on its own executor, never on the download thread.
                    asio::post(work, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                    });
                },
        });
    };
    Result<RemoteServersFile> outcome =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<RemoteServersFile>)>(
            initiate, asio::use_awaitable);
    co_return outcome;
}

void CatalogDownloader::enqueue(Job job) {
    {
        std::lock_guard hold(mutex_);
        if (!stopping_) {
            // Started with the first download: a daemon that never syncs has no such thread.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return;
        }
    }
    job.done(download_now(*job.settings, stop_));  // fails at once: the stop is requested
}

void CatalogDownloader::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock hold(mutex_);
            wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // After a stop, each job still queued fails at once, so every waiter hears back.
        job.done(download_now(*job.settings, stop_));
    }
}

}  // namespace zarn
