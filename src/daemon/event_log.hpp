#pragma once
// The daemon's event log: one line per event on standard error, for the service
// manager's journal. Off unless asked for (`zarnd --event-log`), so that a plain run
// prints nothing while it works. No line ever carries a secret: callers pass names,
// addresses, counts and reasons, and the tunnel client's own lines arrive redacted.

#include <chrono>
#include <cstddef>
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

    bool enabled() const { return enabled_; }

    // One line: control characters and escape sequences are taken out, so no text
    // (a server's name from an imported link, the client's output) can forge a line.
    void write(Priority priority, std::string_view text);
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

    const int fd_;
    const bool priority_prefixes_;
    const bool enabled_;
    std::mutex mutex_;  // lines from several threads never interleave
    RefusalCount refusals_[3];
};

}  // namespace zarn
