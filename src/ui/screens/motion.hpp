#pragma once
// The main screen's two motions, the expiry ticker's scroll and the connect button's
// pulsing glow, in steps: the ticker moves two whole pixels at a time (19 steps a
// second at its 38 pixels a second), the glow's edge half a pixel. Between two steps the
// screen is what it was, so no frame is drawn, and the frames that are drawn change only
// where a step was taken (see FrameDamage). Drawn in software, each frame costs about
// as much as the pixels it changes plus a fixed part for building it, so steps of two
// pixels halve the cost of a screen that moves at no visible loss.

#include <chrono>
#include <cmath>

namespace zarn::ui::motion {

inline constexpr double ticker_pixels_per_second = 38.0;
inline constexpr double ticker_step = 2.0;
inline constexpr double ticker_steps_per_second = ticker_pixels_per_second / ticker_step;
// The ticker's text repeats after this many pixels.
inline constexpr double ticker_period = 180.0;

// How far the ticker's text has moved left at `seconds`, in whole steps.
inline float ticker_offset(double seconds) {
    return static_cast<float>(std::fmod(std::floor(seconds * ticker_steps_per_second) * ticker_step, ticker_period));
}

// The connect button's glow: its radius swings between 70 and 75 pixels.
inline float glow_radius(double seconds) {
    const double radius = 70 + 5 * (std::sin(2.3 * seconds) + 1) / 2;
    return static_cast<float>(std::round(radius * 2) / 2);
}

// From `seconds` to the ticker's next step (at least 1 ms): while the screen moves, when
// the next frame is due.
inline std::chrono::milliseconds until_next_step(double seconds) {
    const double next = (std::floor(seconds * ticker_steps_per_second) + 1) / ticker_steps_per_second;
    return std::chrono::milliseconds(std::max<long>(1, std::lround(std::ceil((next - seconds) * 1000))));
}

}  // namespace zarn::ui::motion
