#pragma once
// Following the daemon's watch stream: one connection that stays open and brings the
// status now, then again at every change. Blocking, for a thread of its own (the GUI's)
// or a program that does nothing else (zarnctl watch and wait).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "core/unique_fd.hpp"

namespace zarn {

// The daemon closed the stream after at least one line: it is stopping, or dropped a
// watcher that did not take its lines.
struct WatchClosed {};
// No stream here: the daemon does not know "watch" (it closed without a word, or refused
// the variant), or refused this watcher (all its places are taken). Either way it still
// answers one-shot requests: a client asks for the status now and then instead.
struct WatchUnsupported {
    std::string reason;  // the daemon's error reply; empty when it closed without a word
};
// Nothing came before the deadline; the stream is still open.
struct WatchTimedOut {};

using WatchEvent = std::variant<WatchUpdate, WatchClosed, WatchUnsupported, WatchTimedOut>;

class WatchStream {
public:
    using Clock = std::chrono::steady_clock;
    // A line longer than this is no line of ours: the stream fails rather than hold it.
    static constexpr std::size_t line_limit = 1 << 20;

    // Connects and asks to watch. Not reaching the daemon fails as a one-shot request does.
    static Result<WatchStream> open(const std::filesystem::path& socket_path);

    WatchStream(WatchStream&&) noexcept = default;
    WatchStream& operator=(WatchStream&&) noexcept = default;

    // The next event, waiting at most until `deadline` (without one, until something comes).
    // An "error" reply in place of the first line refuses the watch (WatchUnsupported with
    // its message); one after a line fails with its message.
    Result<WatchEvent> next(std::optional<Clock::time_point> deadline = std::nullopt);

    // From any thread, while the stream is alive: a next() in progress, and every later
    // one, ends as if the daemon had closed the stream (its caller knows better).
    void interrupt();

private:
    explicit WatchStream(UniqueFd socket) : socket_(std::move(socket)) {}
    std::optional<std::string> take_line();

    UniqueFd socket_;
    std::string buffer_;
    bool seen_line_ = false;
    bool ended_ = false;
};

}  // namespace zarn
