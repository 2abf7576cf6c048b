/*
 * Hands out the current wait and stores its capped double: 500, 1000, 2000, then 3000 ms.
 */
#include "ui/gateways/reconnect_backoff.hpp"

#include <algorithm>

namespace zarn::ui {

std::chrono::milliseconds ReconnectBackoff::next() {
    const auto wait = upcoming_;
    upcoming_ = std::min(upcoming_ * 2, longest);
    return wait;
}

}  // namespace zarn::ui
