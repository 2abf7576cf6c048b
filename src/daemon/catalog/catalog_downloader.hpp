#pragma once
// Catalog downloads on a thread of their own, one at a time, so that a slow or silent
// catalog host never holds a thread of the pool that file work needs.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/server.hpp"
#include "daemon/catalog/catalog_fetch.hpp"
#include "daemon/catalog/catalog_settings.hpp"

namespace zarn {

class CatalogDownloader {
public:
    CatalogDownloader() = default;
    // Stops as shut_down() does.
    ~CatalogDownloader();
    CatalogDownloader(const CatalogDownloader&) = delete;
    CatalogDownloader& operator=(const CatalogDownloader&) = delete;

    // The catalog at settings->url, fetched and parsed on the download thread; the
    // caller resumes on its own executor.
    asio::awaitable<Result<RemoteServersFile>> download(std::shared_ptr<const CatalogSettings> settings);

    // Ends the download in flight at once and every one waiting or asked for later,
    // each with an error, and joins the thread (promptly: no transfer outlives the
    // stop): from then on that thread posts nothing. Any thread; lasting.
    void shut_down();

private:
    using Completion = std::move_only_function<void(Result<RemoteServersFile>)>;
    struct Job {
        std::shared_ptr<const CatalogSettings> settings;
        Completion done;
    };

    void enqueue(Job job);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    TransferStop stop_;
    std::once_flag joined_;
    std::thread thread_;  // started by the first download
};

}  // namespace zarn
