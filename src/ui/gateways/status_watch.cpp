#include "ui/gateways/status_watch.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/watch_stream.hpp"
#include "ui/gateways/reconnect_backoff.hpp"

namespace zarn::ui {

struct StatusWatch::Shared {
    std::mutex mutex;
    std::condition_variable changed;  // stopping, or the thread ended
    std::function<void(Report)> report;
    WatchStream* stream = nullptr;  // the one being read, for the destructor to interrupt
    bool stopping = false;
    bool ended = false;

    // Under the lock, so that nothing is reported once the destructor has begun.
    void tell(Report what) {
        std::lock_guard lock(mutex);
        if (!stopping) report(std::move(what));
    }
    // False when the watch is going away: the stream is not read.
    bool reading(WatchStream& opened) {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        stream = &opened;
        return true;
    }
    void done_reading() {
        std::lock_guard lock(mutex);
        stream = nullptr;
    }
    // Waits `delay` unless the watch goes away first; whether to go on.
    bool pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, delay, [&] { return stopping; });
    }
};

namespace {

// Follows one connection to its end; how long to wait before the next.
std::chrono::milliseconds follow(StatusWatch::Shared& shared, const std::filesystem::path& socket_path,
                                 ReconnectBackoff& backoff) {
    Result<WatchStream> opened = WatchStream::open(socket_path);
    // The GUI shows one line: the causes behind a failure stay out of it.
    if (!opened) {
        shared.tell(StatusWatch::Lost{std::move(opened.error().message)});
        return backoff.next();
    }
    if (!shared.reading(*opened)) return {};
    bool first = true;
    for (;;) {
        Result<WatchEvent> event = opened->next();
        if (event && std::holds_alternative<WatchTimedOut>(*event)) continue;  // none without a deadline
        if (event && std::holds_alternative<WatchUpdate>(*event)) {
            backoff.reset();
            shared.tell(StatusWatch::Line{std::get<WatchUpdate>(std::move(*event)), std::exchange(first, false)});
            continue;
        }
        shared.done_reading();  // before the stream goes
        // Refused before its first line (too many watchers, or a reply that is no line
        // of the stream): the daemon answers, only not with a stream, so asking again
        // soon would get the same.
        const bool refused = first && (!event || std::holds_alternative<WatchUnsupported>(*event));
        if (refused) {
            backoff.reset();
            shared.tell(StatusWatch::Unsupported{event ? std::get<WatchUnsupported>(std::move(*event)).reason
                                                       : std::move(event.error().message)});
            return StatusWatch::unsupported_retry;
        }
        shared.tell(StatusWatch::Lost{event ? std::string() : std::move(event.error().message)});
        return backoff.next();
    }
}

void run(const std::shared_ptr<StatusWatch::Shared>& shared, const std::filesystem::path& socket_path) {
    ReconnectBackoff backoff;
    while (shared->pause(follow(*shared, socket_path, backoff))) {}
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->changed.notify_all();
}

}  // namespace

StatusWatch::StatusWatch(std::filesystem::path socket_path, std::function<void(Report)> report)
    : shared_(std::make_shared<Shared>()) {
    shared_->report = std::move(report);
    // The thread keeps the shared state alive for as long as it runs, past a destructor
    // that stopped waiting for it.
    thread_ = std::thread([shared = shared_, socket_path = std::move(socket_path)] { run(shared, socket_path); });
}

StatusWatch::~StatusWatch() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    if (shared_->stream) shared_->stream->interrupt();
    shared_->changed.notify_all();
    const bool ended = shared_->changed.wait_for(lock, stop_grace, [&] { return shared_->ended; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

}  // namespace zarn::ui
