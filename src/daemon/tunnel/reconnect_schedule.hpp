#pragma once
// When automatic recovery tries again: a capped exponential backoff with jitter
// (about 1 s, 2 s, 4 s … up to 30 s), counted over failures in a row, given up after
// ten of them, and forgotten once a client has stayed up for a minute. Holds the one
// signal that ends the recovery in progress: a user's connect or disconnect sets it,
// and the generation that keeps a client started before them from beginning another.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/async/stop_signal.hpp"

namespace zarn {

inline constexpr int reconnect_attempt_limit = 10;

struct ReconnectAttempt {
    int number = 1;                   // 1 for the first try after a failure
    std::chrono::milliseconds delay;  // before it
};

class ReconnectSchedule {
public:
    // `base` is the first delay; the cap and the minute of good service scale with it,
    // so that tests can run the whole schedule in moments.
    explicit ReconnectSchedule(std::chrono::milliseconds base = std::chrono::seconds(1)) : base_(base) {}

    // The next attempt after a failure, or nothing once the limit is spent.
    std::optional<ReconnectAttempt> next();

    // A client that stayed up this long wipes the count of failures.
    void ended_after(std::chrono::steady_clock::duration up);

    // Raised by every cancel(): a client started under one generation may begin a
    // recovery only while it is still current.
    std::uint64_t generation();

    // A fresh signal for a new recovery, ending the one before; nothing when a cancel()
    // came since `since` (a user's connect or disconnect arrived after the client started).
    std::shared_ptr<StopSignal> begin(std::uint64_t since);

    // Ends the recovery in progress without closing the door on later ones: a connect
    // that may yet find a client running calls it on arrival.
    void interrupt();

    // Ends the recovery in progress, refuses any that a client started before now would
    // begin, forgets the failures and returns the new generation: the user has spoken.
    std::uint64_t cancel();

    // The base delay from ZARN_RECONNECT_BASE_MS when set (tests), else one second.
    static std::chrono::milliseconds base_from_env();

private:
    const std::chrono::milliseconds base_;
    std::mutex state_;
    int failures_ = 0;
    std::uint64_t generation_ = 0;
    std::shared_ptr<StopSignal> current_ = std::make_shared<StopSignal>();
};

// Whole seconds for the status message, rounded up: a wait is never shown as 0 s.
long shown_seconds(std::chrono::milliseconds delay);

}  // namespace zarn
