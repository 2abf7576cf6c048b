#include "core/watch_stream.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/send_request.hpp"
#include "core/text.hpp"
#include "core/write_all.hpp"

namespace zarn {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Result<WatchStream> WatchStream::open(const std::filesystem::path& socket_path) {
    const auto unreachable = [&](const std::error_code& code) { return fail(daemon_unreachable(socket_path, code)); };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket_path.native();
    if (path.size() >= sizeof(address.sun_path)) return unreachable(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return unreachable(last_error());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return unreachable(last_error());
    // MSG_NOSIGNAL is not for write(): a daemon gone between connect and write must fail
    // the request, not end the client, so the request goes with send().
    const std::string request = encode_request(request::Watch{}) + "\n";
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return fail(Error::system(last_error()));
    return WatchStream(std::move(socket));
}

std::optional<std::string> WatchStream::take_line() {
    const std::size_t end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
}

Result<WatchEvent> WatchStream::next(std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (std::optional<std::string> line = take_line()) {
            auto parsed = parse_watch_line(trim_unicode_space(*line));
            if (!parsed) return fail(parsed.error());
            const bool first = !std::exchange(seen_line_, true);
            if (auto* update = std::get_if<WatchUpdate>(&*parsed)) return WatchEvent{std::move(*update)};
            auto& refusal = std::get<response::Error>(*parsed);
            // "unknown variant `watch`" from a daemon that replies to what it does not know
            // (ours closes without a word), or "too many watchers": both mean "poll".
            if (first) return WatchEvent{WatchUnsupported{.reason = std::move(refusal.message)}};
            return fail(std::move(refusal.message));
        }
        if (ended_) {
            if (seen_line_) return WatchEvent{WatchClosed{}};
            return WatchEvent{WatchUnsupported{}};
        }
        if (buffer_.size() > line_limit) return fail("the daemon sent a line longer than 1 MiB");

        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return WatchEvent{WatchTimedOut{}};
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        pollfd ready{.fd = socket_.get(), .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, wait_ms);
        if (polled < 0 && errno != EINTR) return fail(Error::system(last_error()));
        if (polled <= 0) continue;  // the deadline is looked at again above

        char chunk[4096];
        const ssize_t got = ::recv(socket_.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            // What came without a line feed before the end is the last line.
            if (!buffer_.empty() && buffer_.back() != '\n') buffer_.push_back('\n');
            ended_ = true;
        } else if (errno == ECONNRESET) {
            ended_ = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return fail(Error::system(last_error()));
        }
    }
}

void WatchStream::interrupt() { ::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace zarn
