#pragma once
// A request to stop some work, made once from any thread. The work looks at it between
// its steps (stopped()) and is woken where it waits (on_stop()), so it can end at once
// rather than after whatever it was waiting for.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace zarn {

class StopSignal {
    using Callbacks = std::list<std::function<void()>>;

public:
    // Ends a callback's registration; once it has ended, the callback is neither running
    // nor run again.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : signal_(std::exchange(other.signal_, nullptr)), entry_(other.entry_) {}
        Registration& operator=(Registration&&) = delete;
        ~Registration() {
            if (signal_ != nullptr) signal_->forget(entry_);
        }

    private:
        friend class StopSignal;
        Registration(StopSignal* signal, Callbacks::iterator entry) : signal_(signal), entry_(entry) {}
        StopSignal* signal_ = nullptr;
        Callbacks::iterator entry_{};
    };

    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Sets the signal and runs the registered callbacks, on this thread; later calls do nothing.
    void stop() {
        std::lock_guard hold(state_);
        if (stopped_) return;
        stopped_ = true;
        // Under the lock, so that a registration ending meanwhile waits for its callback.
        for (auto& callback : callbacks_) callback();
    }

    bool stopped() const {
        std::lock_guard hold(state_);
        return stopped_;
    }

    // Runs `callback` when the signal is set: at once, on this thread, if it is set
    // already. The callback must be short and must not reach this signal again.
    // The signal must outlive the registration.
    [[nodiscard]] Registration on_stop(std::function<void()> callback) {
        std::unique_lock hold(state_);
        if (stopped_) {
            hold.unlock();
            callback();
            return {};
        }
        callbacks_.push_back(std::move(callback));
        return Registration(this, std::prev(callbacks_.end()));
    }

private:
    void forget(Callbacks::iterator entry) {
        std::lock_guard hold(state_);
        callbacks_.erase(entry);
    }

    mutable std::mutex state_;
    bool stopped_ = false;
    Callbacks callbacks_;
};

// Hands out one shared signal to whoever joins, until stop_all() sets it; later comers
// get a fresh one. So one call stops everything that joined before it, and nothing after.
class StopRounds {
public:
    std::shared_ptr<StopSignal> join() {
        std::lock_guard hold(state_);
        return current_;
    }

    void stop_all() {
        std::shared_ptr<StopSignal> ending;
        {
            std::lock_guard hold(state_);
            ending = std::exchange(current_, std::make_shared<StopSignal>());
        }
        ending->stop();
    }

private:
    std::mutex state_;
    std::shared_ptr<StopSignal> current_ = std::make_shared<StopSignal>();
};

}  // namespace zarn
