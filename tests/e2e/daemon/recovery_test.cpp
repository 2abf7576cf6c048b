// Automatic recovery against the user's word, through the real zarnd: a disconnect that
// lands just as the client ends by itself is final, with or without a connect racing it.
// Each round moves the disconnect a little across the client's end.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection_fixture.hpp"
#include "harness.hpp"
#include "support/loopback_sockets.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

// The stand-in lives this long; the disconnect is swept from a little before its end to
// a little after, in half-millisecond steps (load spreads the rest).
constexpr int client_life_ms = 30;
constexpr auto sweep_from = std::chrono::microseconds((client_life_ms - 6) * 1000);
constexpr auto sweep_step = 500us;
constexpr int rounds = 40;
// A recovery that began despite the disconnect tries again within about a millisecond
// (its base delay here) and a loopback probe; by then the status is never again the
// disconnect's. The wait only gives it the chance to show, so a loaded run can miss a
// fault, never report one that is not there.
constexpr auto time_to_show = 60ms;

class DisconnectIsFinal : public Connection {
protected:
    void SetUp() override {
        store(servers_file({server("edge", "edge.example", reachable_.target())}));
        start({"ZARN_STAND_IN_EXIT_CODE=1", "ZARN_STAND_IN_EXIT_AFTER_MS=" + std::to_string(client_life_ms),
               "ZARN_RECONNECT_BASE_MS=1"},
              stand_in_client, {"--event-log"});
    }

    std::string connect_line() const {
        const json request{{"type", "connect"},
                           {"mode", "fastest"},
                           {"options",
                            {{"anti_dpi", false},
                             {"smart_routing", true},
                             {"protocol", nullptr},
                             {"kill_switch", false},
                             {"reconnect", true}}}};
        return request.dump() + "\n";
    }

    // Each round: a connect asking for recovery, then, `offset` after its reply, a
    // disconnect (behind a second connect sent just before it when `racing`). Once the
    // disconnect has answered, nothing may start a client again.
    void sweep(bool racing) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round) + (racing ? ", a connect racing" : ""));
            (void)reachable_.take_connections();  // the probes', so that its queue never fills
            const Exchange connected = raw_exchange(socket_, connect_line());
            ASSERT_NE(connected.reply.find("\"state\":\"connecting\""), std::string::npos) << connected.reply;
            std::this_thread::sleep_for(sweep_from + round * sweep_step);

            json stopped;
            if (racing) {
                // Written before the disconnect's connection is made: the daemon takes it first.
                Client second(socket_);
                ASSERT_TRUE(second.connected());
                ASSERT_TRUE(second.send(connect_line()));
                stopped = disconnect();
                const Exchange raced = second.read_to_end();
                ASSERT_TRUE(raced.closed);
                // It may have come in after the disconnect after all, and started a client
                // of its own: then the user's last word is a disconnect sent now.
                if (raced.reply.find("\"type\":\"status\"") != std::string::npos) stopped = disconnect();
            } else {
                stopped = disconnect();
            }
            ASSERT_EQ(stopped["message"], "Protection stopped") << stopped;

            std::this_thread::sleep_for(time_to_show);
            const json after = status();
            ASSERT_EQ(after["state"], "disconnected") << after << "\n" << daemon_.stderr_text();
            ASSERT_EQ(after["message"], "Protection stopped") << after << "\n" << daemon_.stderr_text();
        }
    }

    const testing::LoopbackListener reachable_ = testing::listen_on_loopback(256);
};

TEST_F(DisconnectIsFinal, NoRecoveryStartsAClientAfterTheDisconnectAnswered) { sweep(false); }

TEST_F(DisconnectIsFinal, NorWithAConnectRacingTheDisconnect) { sweep(true); }

}  // namespace
}  // namespace zarn::e2e
