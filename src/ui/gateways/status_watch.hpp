#pragma once
// The daemon's watch stream, followed on a thread of its own: the daemon lane serves
// requests in order and a connection that never ends would hold up every one behind it.
// Each line, each loss and a daemon without the watch are reported as they happen. After
// a loss the stream is asked for again (ReconnectBackoff); a daemon without the watch is
// asked again every `unsupported_retry`, since a newer one may have started meanwhile.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "core/protocol.hpp"

namespace zarn::ui {

class StatusWatch {
public:
    // A line of the stream. `first` marks the first line of each connection: changes
    // may have gone by that no line told of (the daemon was away, or another one started).
    struct Line {
        WatchUpdate update;
        bool first = false;
    };
    // The stream ended: with the reason to show when reaching or reading it failed,
    // without one when the daemon closed it (as it does when it stops).
    struct Lost {
        std::string reason;
    };
    // The daemon does not give the stream: it does not know the watch (no reason), or
    // refused this one (its reason). Its status has to be asked for.
    struct Unsupported {
        std::string reason;
    };
    using Report = std::variant<Line, Lost, Unsupported>;

    static constexpr auto unsupported_retry = std::chrono::seconds(30);
    // How long going away waits for the thread. Reading the stream ends at once when it
    // is interrupted; only a connect that the daemon's full backlog holds can take
    // longer, and that one is left to end on its own.
    static constexpr auto stop_grace = std::chrono::seconds(1);

    // Starts following at once. `report` is called on the watch's thread, one report at
    // a time, and never once the destructor has begun.
    StatusWatch(std::filesystem::path socket_path, std::function<void(Report)> report);
    ~StatusWatch();
    StatusWatch(const StatusWatch&) = delete;
    StatusWatch& operator=(const StatusWatch&) = delete;

    struct Shared;  // the stream being read and the stop, shared with the thread

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace zarn::ui
