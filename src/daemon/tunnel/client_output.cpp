/*
 * Reads a child's output from a pipe, splits it into lines, masks secrets and logs the lines at a
 * limited rate, keeping the newest error line aside. open() makes the pipe and its reader; start()
 * then launches read_all() on the strand, where take() and emit() use the line buffer and counters
 * without a lock. Only the last error line has a mutex, so it can be asked for off the strand.
 * finish() waits for read_all() to end, so it needs start() first.
 */
#include "daemon/tunnel/client_output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/log_redaction.hpp"
#include "core/printable_line.hpp"
#include "core/text.hpp"

namespace zarn {
bool reports_error(std::string_view line) {
    std::string lower(line);
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    return std::ranges::any_of(std::array<std::string_view, 4>{"error", "fatal", "fail", "panic"},
                               [&](std::string_view word) { return lower.contains(word); });
}

std::string redact_client_line(std::string_view line, const SecretMask& secrets, bool cut_short) {
    // Masked as written and again once printable: an escape sequence or a control inside
    // the password hides it from the first, and the second sees it whole.
    std::string text(line);
    secrets.mask_raw(text);
    text = collapse_unicode_space(printable_line(text));
    secrets.mask_printable(text);
    text = redact_log_line(text);
    // The limit counts bytes; utf8_prefix keeps the cut from splitting a character.
    if (text.size() > max_client_line) {
        text.resize(utf8_prefix(text, max_client_line).size());
        cut_short = true;
    }
    // A cut can leave just the start of a secret, which a search for the whole one misses. This
    // must run before " [cut]" is added, while the fragment is still at the end.
    if (cut_short) secrets.mask_cut_end(text);
    // Whatever masking left around a password may have put one back together.
    if (secrets.reveals(text)) return std::string(masked_secret);
    if (cut_short) text += " [cut]";
    return text;
}

std::string redact_client_line(std::string_view line, const std::vector<std::string>& secrets) {
    return redact_client_line(line, SecretMask(secrets));
}

Result<ClientOutput::Pipe> ClientOutput::open(asio::any_io_executor executor, std::shared_ptr<EventLog> events,
                                              std::vector<std::string> secrets) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::system(std::error_code(errno, std::system_category())));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    auto output =
        std::make_shared<ClientOutput>(std::move(executor), std::move(read_end), std::move(events), std::move(secrets));
    // The reader sees the end of the pipe only once every copy of the write end is closed, so the
    // caller must drop this one after the child has its own.
    return Pipe{.output = std::move(output), .write_end = std::move(write_end)};
}

ClientOutput::ClientOutput(asio::any_io_executor executor, UniqueFd read_end, std::shared_ptr<EventLog> events,
                           std::vector<std::string> secrets)
    : strand_(asio::make_strand(executor)),
      pipe_(strand_, read_end.release()),
      events_(std::move(events)),
      secrets_(secrets) {}

void ClientOutput::start() {
    // The captured pointer keeps the object alive while the detached coroutine runs.
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->read_all(); }, asio::detached);
}

asio::awaitable<void> ClientOutput::read_all() {
    std::array<char, 4096> buffer;
    for (;;) {
        auto [error, got] = co_await pipe_.async_read_some(asio::buffer(buffer), use_tuple);
        if (got > 0) take({buffer.data(), got});
        if (error) break;  // the end of the pipe, or finish() gave up waiting for it
    }
    // The last line may have come without a newline.
    if (!line_.empty() || overlong_) emit();
    report_left_out();
    std::error_code ignored;
    pipe_.close(ignored);
    drained_.set();
}

// Chunks need not end at a line: "ab\ncd" emits "ab" and leaves "cd" in line_ for the next chunk
// to continue.
void ClientOutput::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        // Bytes past the limit are dropped until the newline, so a line without end cannot grow
        // the buffer. line_ never exceeds the limit, so the subtraction cannot wrap.
        if (line_.size() + part.size() > max_client_line_read) {
            line_.append(part.substr(0, max_client_line_read - line_.size()));
            overlong_ = true;
        } else {
            line_.append(part);
        }
        if (end == std::string_view::npos) return;
        emit();
        bytes.remove_prefix(end + 1);
    }
}

void ClientOutput::emit() {
    const std::string line = std::exchange(line_, {});
    const bool overlong = std::exchange(overlong_, false);
    if (line.empty()) return;  // a blank line says nothing, and counts for no rate
    const bool logged = events_->enabled() && rate_.take(LineRate::Clock::now());
    // A line neither logged nor an error is only counted: a flood costs no redaction.
    if (!logged && !reports_error(line)) {
        if (events_->enabled()) ++left_out_;
        return;
    }
    std::string shown = redact_client_line(line, secrets_, overlong);
    if (shown.empty()) return;
    // Both forms count, since masking may swallow the word that marks an error.
    const bool error = reports_error(line) || reports_error(shown);
    if (logged) {
        // Written first, so the count stands in the log where the lines are missing.
        report_left_out();
        events_->write(error ? Priority::error : Priority::info, "TrustTunnel: " + shown);
    } else {
        ++left_out_;
    }
    if (error) {
        std::lock_guard hold(mutex_);
        last_error_line_ = std::move(shown);
    }
}

void ClientOutput::report_left_out() {
    if (left_out_ == 0) return;
    events_->notice(fmt::format("left out {} lines of TrustTunnel's output (more than {} a second)",
                                std::exchange(left_out_, 0), LineRate::per_second));
}

// The grace period covers a write end that some process still holds open: cancelling the pending
// read makes read_all() flush what it has and set drained_. If the pipe ends sooner, the timer
// still runs out, and its cancel on the closed pipe only yields an ignored error.
asio::awaitable<void> ClientOutput::finish(std::chrono::milliseconds grace) {
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), grace]() -> asio::awaitable<void> {
            asio::steady_timer timer(self->strand_, grace);
            co_await timer.async_wait(use_tuple);
            std::error_code ignored;
            self->pipe_.cancel(ignored);
        },
        asio::detached);
    co_await drained_.wait();
}

std::optional<std::string> ClientOutput::last_error_line() {
    std::lock_guard hold(mutex_);
    return last_error_line_;
}

}  // namespace zarn
