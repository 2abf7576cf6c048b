#pragma once
// The daemon's event log: one line per event on standard error, for the service
// manager's journal. Off unless asked for (`zarnd --event-log`), so that a plain run
// prints nothing while it works. No line ever carries a secret: callers pass names,
// addresses, counts and reasons, and the tunnel client's own lines arrive redacted.
//
// Writing a line never waits for the reader: lines queue, a thread of the log's own
// writes them out, and when the reader falls behind by `max_queued_bytes` further lines
// are left out and counted, the count logged once the queue has room again. A journal
// that stalls, or a pipe nobody reads, costs lines, never a request's answer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zarn {

// The journal's priorities (syslog's numbers).
enum class Priority { error = 3, warning = 4, notice = 5, info = 6 };

// Why a client's request was refused without a reply.
enum class Refusal { oversize, timed_out, malformed };

class EventLog {
public:
    // A log that drops everything.
    static std::shared_ptr<EventLog> off();
    // To standard error. Each line starts with journald's "<N>" priority prefix when
    // standard error is the journal (systemd says so in JOURNAL_STREAM).
    static std::shared_ptr<EventLog> to_standard_error();

    EventLog(int fd, bool priority_prefixes, bool enabled);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    // Waits up to `final_wait` for the queued lines to be written.
    ~EventLog();

    bool enabled() const { return enabled_; }

    // One line: control characters and escape sequences are taken out, so no text
    // (a server's name from an imported link, the client's output) can forge a line;
    // and it is cut to `max_line` bytes (ending " [cut]"), far below where the journal
    // would split it and read its second part as a line of its own.
    void write(Priority priority, std::string_view text);
    static constexpr std::size_t max_line = 4096;
    static constexpr std::size_t max_queued_bytes = 1024 * 1024;
    static constexpr auto final_wait = std::chrono::seconds(2);

    // Waits until every line queued so far is written, or `limit` has passed; whether
    // they all were.
    bool flush(std::chrono::milliseconds limit);
    void info(std::string_view text) { write(Priority::info, text); }
    void notice(std::string_view text) { write(Priority::notice, text); }
    void warning(std::string_view text) { write(Priority::warning, text); }

    // A refused request. Any client may cause these as fast as it likes, so each kind
    // is written at most once per `refusal_interval`; the next line counts the ones
    // left out meanwhile.
    void refused(Refusal why);
    static constexpr auto refusal_interval = std::chrono::seconds(10);

private:
    struct RefusalCount {
        std::chrono::steady_clock::time_point last_written{};
        bool written = false;
        std::size_t left_out = 0;
    };

    // Shared with the writer thread, which outlives the log when the reader never
    // comes back (the thread is then left blocked, not joined).
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        std::size_t bytes = 0;
        std::size_t left_out = 0;  // lines dropped since the queue was last full
        std::size_t written = 0;   // lines handed to write(2), ever
        std::size_t queued = 0;    // lines put in the queue, ever
        bool closing = false;
    };
    static void write_out(int fd, std::shared_ptr<Queue> queue);
    void enqueue(Priority priority, std::string_view shown);

    const int fd_;
    const bool priority_prefixes_;
    const bool enabled_;
    std::mutex refusals_mutex_;
    RefusalCount refusals_[3];
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace zarn
