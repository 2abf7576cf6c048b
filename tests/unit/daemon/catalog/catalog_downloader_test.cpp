/*
 * Checks that stopping the downloader, by an explicit call or by destroying it, ends both the
 * transfer in flight and the one queued behind it with the same error. The peer is a loopback
 * listener that stays silent, so a download cannot finish by itself. The coroutines run on a
 * second thread while the test thread waits for the first connection and then stops the
 * downloader.
 */
#include "daemon/catalog/catalog_downloader.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/loopback_sockets.hpp"

namespace zarn {
namespace {

using Outcome = std::optional<Result<RemoteServersFile>>;

// The completion handler writes through a reference, so the outcome must outlive the run of the
// context.
void start_download(asio::io_context& io, CatalogDownloader& downloader,
                    const std::shared_ptr<const CatalogSettings>& settings, Outcome& outcome) {
    asio::co_spawn(io, downloader.download(settings),
                   [&outcome](std::exception_ptr, Result<RemoteServersFile> result) { outcome = std::move(result); });
}

void expect_failed_with(const Outcome& outcome, const std::string& message) {
    // A fatal assertion leaves this helper, so the lines below never read an empty outcome.
    ASSERT_TRUE(outcome.has_value()) << "never completed";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message, message);
}

// A host that takes the connection and never says a word: without the stop, each
// download would last its whole time limit (60 s) and end with a timeout instead.
TEST(CatalogDownloader, AStopEndsTheTransferInFlightAndEveryWaitingDownload) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "shut down");
        const auto silent = testing::listen_on_loopback();
        const std::string address = "127.0.0.1:" + std::to_string(silent.port) + "/servers.json";
        const auto settings = std::make_shared<const CatalogSettings>(
            CatalogSettings{.url = "https://alice:s3cret@" + address, .limits = {}, .trust = {}});
        // The expected message carries the URL with its password replaced by ***.
        const std::string stopped =
            "catalog request to https://alice:***@" + address + " stopped: the daemon is shutting down";

        asio::io_context io;
        auto downloader = std::make_unique<CatalogDownloader>();
        std::vector<Outcome> outcomes(2);  // one in flight, one waiting behind it
        for (Outcome& outcome : outcomes) start_download(io, *downloader, settings, outcome);
        std::thread runner([&io] { io.run(); });
        // Stopping before the connection shows up would test a download that had not started yet.
        EXPECT_TRUE(silent.has_pending(std::chrono::seconds(10))) << "the first transfer is under way";

        if (destroy) downloader.reset();
        else downloader->shut_down();
        runner.join();  // run() returns once both downloads have handed back their outcome
        for (const Outcome& outcome : outcomes) expect_failed_with(outcome, stopped);
        EXPECT_EQ(silent.take_connections(), 1) << "the waiting download never connected";

        if (!destroy) {
            SCOPED_TRACE("asked for after the stop");
            Outcome later;
            start_download(io, *downloader, settings, later);
            // The context stopped when it ran out of work, and run() would return at once without
            // this.
            io.restart();
            io.run();
            expect_failed_with(later, stopped);
            EXPECT_EQ(silent.take_connections(), 0);
        }
    }
}

}  // namespace
}  // namespace zarn
