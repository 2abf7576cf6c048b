#include "daemon/event_log.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/printable_line.hpp"
#include "core/write_all.hpp"

namespace zarn {
namespace {

// systemd names the journal stream it connected as "DEVICE:INODE", in decimal.
bool standard_error_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0) return false;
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
    : fd_(fd), priority_prefixes_(priority_prefixes), enabled_(enabled) {}

void EventLog::write(Priority priority, std::string_view text) {
    if (!enabled_) return;
    std::string line = priority_prefixes_ ? fmt::format("<{}>", static_cast<int>(priority)) : std::string();
    line += printable_line(text);
    line += '\n';
    std::lock_guard hold(mutex_);
    (void)write_all(fd_, line);  // a log that cannot be written must not stop the daemon
}

void EventLog::refused(Refusal why) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    std::size_t left_out = 0;
    {
        std::lock_guard hold(mutex_);
        RefusalCount& count = refusals_[static_cast<std::size_t>(why)];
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
    write(Priority::notice, text);
}

}  // namespace zarn
