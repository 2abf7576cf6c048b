// The start-up check judges only the client it was started for, and only while the
// status still says "connecting". All cases run side by side on one loop, so the whole
// test costs one start-up delay.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/tunnel/connection_manager.hpp"
#include "support/run_to_end.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;

ConnectionStatus connecting(std::uint8_t score) {
    return ConnectionStatus{.state = "connecting",
                            .active_server = "edge",
                            .mode = ConnectMode::secure,
                            .trusted = score == 98,
                            .protection_score = score,
                            .message = "selected",
                            .updated_at = 1};
}

// A copy of a guarded value, taken under its lock.
template <typename T>
T read(Guarded<T>& guarded) {
    return testing::run_to_end([&]() -> asio::awaitable<T> { co_return *co_await guarded.lock(); }());
}
ConnectionStatus read(StatusBoard& board) { return testing::run_to_end(board.read()); }

TEST(StartupCheck, JudgesOnlyItsOwnClientWhileConnecting) {
    asio::io_context io;
    auto start = [&](const char* script) {
        auto child = ChildProcess::start(io.get_executor(), "/bin/sh", {"-c", script});
        EXPECT_TRUE(child) << child.error().message;
        return *child;
    };
    struct Case {
        const char* name;
        std::shared_ptr<ChildProcess> held;     // in the slot
        std::shared_ptr<ChildProcess> watched;  // the client the check was started for
        ConnectionStatus status;
        bool trusted;
        // Expected afterwards (the check never empties the slot):
        std::string state;
        std::string message;
    };
    const auto running = start("exec sleep 30");
    const auto exited = start("exit 4");
    const auto newer = start("exec sleep 30");
    ConnectionStatus stopped = ConnectionStatus::initial(1);

    std::vector<Case> cases{
        {"running, trusted", running, running, connecting(98), true, "connected", "Stable connection"},
        {"running, external", running, running, connecting(25), false, "connected",
         "External lower-trust route connected"},
        // Its end is the supervisor's to report, with the client's last words.
        {"exited", exited, exited, connecting(25), false, "connecting", "selected"},
        {"a newer client is held", newer, exited, connecting(25), false, "connecting", "selected"},
        {"disconnected meanwhile", running, running, stopped, true, "disconnected", "Protection stopped"},
    };
    struct Shared {
        std::shared_ptr<Guarded<ChildSlot>> child;
        std::shared_ptr<StatusBoard> status;
    };
    std::vector<Shared> shared;
    for (const Case& c : cases) {
        shared.push_back(
            {std::make_shared<Guarded<ChildSlot>>(ChildSlot{c.held}), std::make_shared<StatusBoard>(c.status)});
        watch_connect_startup(io.get_executor(), shared.back().child, shared.back().status, c.watched, c.trusted);
    }
    io.run_for(15s);  // the checks are the only work; the bound only guards against a hang

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(*shared[i].child).process, c.held);
        const ConnectionStatus after = read(*shared[i].status);
        EXPECT_EQ(after.state, c.state);
        EXPECT_EQ(after.message, c.message);
        if (c.state == "connected") {
            // Only the state, the message and the time change.
            ConnectionStatus expected = c.status;
            expected.state = after.state;
            expected.message = after.message;
            expected.updated_at = after.updated_at;
            EXPECT_EQ(after, expected);
            EXPECT_GT(after.updated_at, 1u);
        }
    }
    running->kill();
    newer->kill();
}

}  // namespace
}  // namespace zarn
