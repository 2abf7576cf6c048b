#pragma once
// The tunnel client's standard output and error, one pipe for both, read as the client
// writes: every line goes to the event log, redacted, and the last line that reports an
// error is kept, because the client may exit with status 0 after a fatal session error
// and that line is then the only word of why. The pipe is always drained, log or no
// log, so a chatty client never blocks on a full pipe.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "daemon/async/async_event.hpp"
#include "daemon/event_log.hpp"
#include "daemon/tunnel/line_rate.hpp"
#include "daemon/tunnel/secret_mask.hpp"

namespace zarn {

// Longest line passed on; the rest of a longer one is dropped, never split into lines
// of its own, where the second half of a secret would escape redaction. Twice as much is
// read before the cut, so that a password across it is still seen whole, and masked.
inline constexpr std::size_t max_client_line = 4096;
inline constexpr std::size_t max_client_line_read = 2 * max_client_line;

// Whether a client line reports a failure: it says "error", "fatal", "fail" or "panic",
// in any case.
bool reports_error(std::string_view line);

// The line as it may be shown: the server's password masked in every form (see
// SecretMask), made printable, its white space collapsed and its secret words redacted
// (see redact_log_line), then cut to max_client_line. `cut_short` says the line was
// longer than what was read of it. A line cut either way ends in " [cut]", and a
// password's first part just before that goes too.
std::string redact_client_line(std::string_view line, const SecretMask& secrets, bool cut_short = false);
std::string redact_client_line(std::string_view line, const std::vector<std::string>& secrets);

class ClientOutput : public std::enable_shared_from_this<ClientOutput> {
public:
    struct Pipe {
        std::shared_ptr<ClientOutput> output;
        UniqueFd write_end;  // for the child's standard output and error; close it once started
    };
    static Result<Pipe> open(asio::any_io_executor executor, std::shared_ptr<EventLog> events,
                             std::vector<std::string> secrets);

    // Starts reading until the client's end of the pipe closes.
    void start();

    // After the client has exited: waits until its output is read to the end, or `grace`
    // has passed (something it started may hold the pipe open).
    asio::awaitable<void> finish(std::chrono::milliseconds grace);

    // The last line that reported an error, redacted.
    std::optional<std::string> last_error_line();

    ClientOutput(asio::any_io_executor executor, UniqueFd read_end, std::shared_ptr<EventLog> events,
                 std::vector<std::string> secrets);

private:
    asio::awaitable<void> read_all();
    void take(std::string_view bytes);
    void emit();
    void report_left_out();

    asio::strand<asio::any_io_executor> strand_;
    asio::posix::stream_descriptor pipe_;
    std::shared_ptr<EventLog> events_;
    const SecretMask secrets_;
    std::string line_;       // the line being read
    bool overlong_ = false;  // the line being read went past max_client_line_read
    LineRate rate_;
    std::size_t left_out_ = 0;  // lines kept from the log by the rate since the last report
    AsyncEvent drained_;
    std::mutex mutex_;
    std::optional<std::string> last_error_line_;
};

}  // namespace zarn
