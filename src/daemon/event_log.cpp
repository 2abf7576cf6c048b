/*
 * Writes log lines to a descriptor through a bounded queue and a thread of its own, so that a slow
 * reader does not hold up the code that logs. write() makes the text printable, cuts it to length
 * and queues it; write_out() takes lines off in order. refused() sits in front of write() and
 * limits how often each kind of refusal is reported. The queue's mutex guards its lines and
 * counts, and one condition variable wakes both the writer and those waiting in flush().
 */
#include "daemon/event_log.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/printable_line.hpp"
#include "core/text.hpp"
#include "core/write_all.hpp"

namespace zarn {
namespace {

// systemd names the journal stream it connected as "DEVICE:INODE", in decimal.
bool standard_error_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0) return false;
    // The variable is inherited and stays set when standard error is redirected, so it counts only
    // if it names the very file now open there.
    return fmt::format("{}:{}", info.st_dev, info.st_ino) == stream;
}

std::string_view refusal_reason(Refusal why) {
    switch (why) {
        case Refusal::oversize: return "request line over the size limit, or no memory left for it";
        case Refusal::timed_out: return "no whole request line within the time limit";
        case Refusal::malformed: return "not a valid request line";
    }
    return "unknown";
}

}  // namespace

std::shared_ptr<EventLog> EventLog::off() { return std::make_shared<EventLog>(-1, false, false); }

std::shared_ptr<EventLog> EventLog::to_standard_error() {
    return std::make_shared<EventLog>(STDERR_FILENO, standard_error_is_journal(), true);
}

EventLog::EventLog(int fd, bool priority_prefixes, bool enabled)
    : fd_(fd), priority_prefixes_(priority_prefixes), enabled_(enabled) {
    // The thread gets the descriptor and a share of the queue, not `this`; being detached, it may
    // outlive the log.
    if (enabled_) std::thread(write_out, fd_, queue_).detach();
}

EventLog::~EventLog() {
    if (!enabled_) return;
    flush(final_wait);
    std::lock_guard hold(queue_->mutex);
    // Set under the lock, so the writer cannot miss it between testing its condition and going to
    // sleep.
    queue_->closing = true;
    queue_->changed.notify_all();
}

void EventLog::write_out(int fd, std::shared_ptr<Queue> queue) {
    std::unique_lock hold(queue->mutex);
    for (;;) {
        queue->changed.wait(hold, [&] { return !queue->lines.empty() || queue->closing; });
        // Empty here means closing. Lines still queued at that point are written first.
        if (queue->lines.empty()) break;
        std::string line = std::move(queue->lines.front());
        queue->lines.pop_front();
        queue->bytes -= line.size();
        // Released during the write, which may block; callers can go on queueing meanwhile.
        hold.unlock();
        (void)write_all(fd, line);  // a log that cannot be written must not stop the daemon
        hold.lock();
        // Counted after the write and even when it failed, so flush() waits for lines that have
        // been dealt with, not just taken off, and does not hang on a broken descriptor.
        ++queue->written;
        queue->changed.notify_all();
    }
}

bool EventLog::flush(std::chrono::milliseconds limit) {
    if (!enabled_) return true;
    std::unique_lock hold(queue_->mutex);
    // Fixed at the start, so lines queued later do not prolong the wait. With 12 queued and 9
    // written, it waits for 3 more or until the limit, when it returns false.
    const std::size_t target = queue_->queued;
    return queue_->changed.wait_for(hold, limit, [&] { return queue_->written >= target; });
}

// Called with the queue's lock held.
void EventLog::enqueue(Priority priority, std::string_view shown) {
    std::string line = priority_prefixes_ ? fmt::format("<{}>", static_cast<int>(priority)) : std::string();
    line += shown;
    line += '\n';
    queue_->bytes += line.size();
    queue_->lines.push_back(std::move(line));
    ++queue_->queued;
}

void EventLog::write(Priority priority, std::string_view text) {
    if (!enabled_) return;
    std::string shown = printable_line(text);
    if (shown.size() > max_line) {
        constexpr std::string_view cut = " [cut]";
        // Room for the mark is taken off first, so the result stays within max_line, and the cut
        // does not split a UTF-8 character.
        shown.resize(utf8_prefix(shown, max_line - cut.size()).size());
        shown += cut;
    }
    std::lock_guard hold(queue_->mutex);
    if (queue_->bytes + shown.size() > max_queued_bytes) {
        ++queue_->left_out;
        return;
    }
    // Queued ahead of the next line that fits, so the notice stands where the gap is.
    if (queue_->left_out > 0) {
        enqueue(Priority::warning,
                fmt::format("left out {} lines of this log: its reader did not keep up", queue_->left_out));
        queue_->left_out = 0;
    }
    enqueue(priority, shown);
    queue_->changed.notify_all();
}

void EventLog::refused(Refusal why) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    std::size_t left_out = 0;
    {
        std::lock_guard hold(refusals_mutex_);
        RefusalCount& count = refusals_[static_cast<std::size_t>(why)];
        // The first refusal of a kind is written at once. If three more follow within the
        // interval, they are only counted, and the next one after it reports "3 more like it".
        if (count.written && now - count.last_written < refusal_interval) {
            ++count.left_out;
            return;
        }
        count.written = true;
        count.last_written = now;
        left_out = std::exchange(count.left_out, 0);
    }
    std::string text = fmt::format("refused a request: {}", refusal_reason(why));
    if (left_out > 0) text += fmt::format(" ({} more like it since the last report)", left_out);
    // Called after the block above has released the refusals' mutex, so the two locks are not held
    // together.
    write(Priority::notice, text);
}

}  // namespace zarn
