#include "daemon/tunnel/reconnect_schedule.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string_view>

namespace zarn {
namespace {

constexpr int cap_factor = 30;           // the longest wait, in base delays
constexpr int good_service_factor = 60;  // how long a client must stay up to wipe the count

// Spreads the waits of many machines that lost one server at once: ±20%.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
    thread_local std::minstd_rand random{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * factor(random)));
}

}  // namespace

std::optional<ReconnectAttempt> ReconnectSchedule::next() {
    std::lock_guard hold(state_);
    if (failures_ >= reconnect_attempt_limit) return std::nullopt;
    ++failures_;
    const long long factor = std::min<long long>(1LL << std::min(failures_ - 1, 20), cap_factor);
    return ReconnectAttempt{.number = failures_, .delay = jittered(base_ * factor)};
}

void ReconnectSchedule::ended_after(std::chrono::steady_clock::duration up) {
    std::lock_guard hold(state_);
    if (up >= base_ * good_service_factor) failures_ = 0;
}

std::uint64_t ReconnectSchedule::generation() {
    std::lock_guard hold(state_);
    return generation_;
}

std::shared_ptr<StopSignal> ReconnectSchedule::begin(std::uint64_t since) {
    std::shared_ptr<StopSignal> ending;
    std::shared_ptr<StopSignal> fresh = std::make_shared<StopSignal>();
    {
        // Looked at under the lock that cancel() raises it under: a cancel either comes
        // first and refuses this recovery, or comes after and stops it.
        std::lock_guard hold(state_);
        if (generation_ != since) return nullptr;
        ending = std::exchange(current_, fresh);
    }
    ending->stop();
    return fresh;
}

void ReconnectSchedule::interrupt() {
    std::shared_ptr<StopSignal> ending;
    {
        std::lock_guard hold(state_);
        ending = std::exchange(current_, std::make_shared<StopSignal>());
    }
    ending->stop();
}

std::uint64_t ReconnectSchedule::cancel() {
    std::shared_ptr<StopSignal> ending;
    std::uint64_t now = 0;
    {
        std::lock_guard hold(state_);
        ending = std::exchange(current_, std::make_shared<StopSignal>());
        failures_ = 0;
        now = ++generation_;
    }
    ending->stop();
    return now;
}

std::chrono::milliseconds ReconnectSchedule::base_from_env() {
    const char* text = std::getenv("ZARN_RECONNECT_BASE_MS");
    if (text == nullptr) return std::chrono::seconds(1);
    const std::string_view view(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value < 1 || value > 60'000)
        return std::chrono::seconds(1);
    return std::chrono::milliseconds(value);
}

long shown_seconds(std::chrono::milliseconds delay) {
    return std::max<long>(1, static_cast<long>((delay.count() + 999) / 1000));
}

}  // namespace zarn
