#include "daemon/tunnel/client_output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/log_redaction.hpp"
#include "core/printable_line.hpp"
#include "core/text.hpp"

namespace zarn {
namespace {

void mask(std::string& line, std::string_view secret) {
    if (secret.empty()) return;
    constexpr std::string_view masked = "<redacted>";
    for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + masked.size()))
        line.replace(at, secret.size(), masked);
}

}  // namespace

bool reports_error(std::string_view line) {
    std::string lower(line);
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    return std::ranges::any_of(std::array<std::string_view, 4>{"error", "fatal", "fail", "panic"},
                               [&](std::string_view word) { return lower.contains(word); });
}

std::string redact_client_line(std::string_view line, const std::vector<std::string>& secrets) {
    std::string masked(line);
    for (const std::string& secret : secrets) mask(masked, secret);
    return redact_log_line(printable_line(masked));
}

Result<ClientOutput::Pipe> ClientOutput::open(asio::any_io_executor executor, std::shared_ptr<EventLog> events,
                                              std::vector<std::string> secrets) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::system(std::error_code(errno, std::system_category())));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    auto output =
        std::make_shared<ClientOutput>(std::move(executor), std::move(read_end), std::move(events), std::move(secrets));
    return Pipe{.output = std::move(output), .write_end = std::move(write_end)};
}

ClientOutput::ClientOutput(asio::any_io_executor executor, UniqueFd read_end, std::shared_ptr<EventLog> events,
                           std::vector<std::string> secrets)
    : strand_(asio::make_strand(executor)),
      pipe_(strand_, read_end.release()),
      events_(std::move(events)),
      secrets_(std::move(secrets)) {}

void ClientOutput::start() {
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
    if (!line_.empty() || overlong_) emit();
    std::error_code ignored;
    pipe_.close(ignored);
    drained_.set();
}

void ClientOutput::take(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (line_.size() + part.size() > max_client_line) {
            line_.append(part.substr(0, max_client_line - line_.size()));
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
    std::string shown = redact_client_line(line_, secrets_);
    if (overlong_) shown += " [cut]";
    line_.clear();
    overlong_ = false;
    if (shown.empty()) return;
    const bool error = reports_error(shown);
    events_->write(error ? Priority::error : Priority::info, "TrustTunnel: " + shown);
    if (error) {
        std::lock_guard hold(mutex_);
        last_error_line_ = std::move(shown);
    }
}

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
