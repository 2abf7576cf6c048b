#pragma once
// How long the GUI waits before trying to reach the daemon's watch again: short after
// the first failure, so a daemon that restarts is followed again at once, longer while
// it stays away, so a missing daemon costs a connect every few seconds and no more.

#include <chrono>

namespace zarn::ui {

class ReconnectBackoff {
public:
    static constexpr std::chrono::milliseconds shortest{500};
    static constexpr std::chrono::milliseconds longest{3000};

    // The wait before the next attempt; each call doubles the one after, up to `longest`.
    std::chrono::milliseconds next();
    // An attempt got through: the next failure waits `shortest` again.
    void reset() { upcoming_ = shortest; }

private:
    std::chrono::milliseconds upcoming_ = shortest;
};

}  // namespace zarn::ui
