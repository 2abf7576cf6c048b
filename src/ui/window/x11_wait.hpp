#pragma once
// The window's sleep between frames.

#include <chrono>

namespace zarn::ui {

// Sleeps until an event arrives (a result's wake-up is one) or `until`, and reads no
// event: the X connection is watched directly, so that the caller looks at the events
// before the toolkit takes them. Without an X connection the toolkit waits, and has
// then read the events.
void wait_for_events(std::chrono::steady_clock::time_point until);

}  // namespace zarn::ui
