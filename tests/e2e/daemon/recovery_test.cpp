// Automatic recovery against the user's word, through the real zarnd: a disconnect that
// lands just as the client ends by itself is final, with or without a connect racing it.
// Each round moves the disconnect half a millisecond towards the client's end, by what
// the daemon logged of the round before: later when it still stopped a running client,
// earlier when the client had gone. So the rounds keep to the moment that matters
// whatever the machine's load does to it.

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

constexpr int client_life_ms = 30;
constexpr auto sweep_step = 500us;
constexpr int rounds = 60;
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

    // The daemon's account of the `n`th disconnect (from 1): its "disconnect:" line.
    std::string disconnect_logged(std::size_t n) {
        std::string found;
        const bool seen = eventually([&] {
            const std::string log = daemon_.stderr_text();
            std::size_t at = 0;
            for (std::size_t i = 0; i < n; ++i) {
                at = log.find("disconnect: ", at);
                if (at == std::string::npos) return false;
                at += 1;
            }
            found = log.substr(at - 1, log.find('\n', at) - (at - 1));
            return true;
        });
        EXPECT_TRUE(seen) << "disconnect " << n << " not logged";
        return found;
    }

    // Each round: a connect asking for recovery, then, `offset` after its reply, a
    // disconnect (behind a second connect sent just before it when `racing`). Once the
    // disconnect has answered, nothing may start a client again.
    void sweep(bool racing) {
        std::chrono::microseconds offset = std::chrono::milliseconds(client_life_ms);
        std::size_t disconnects = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round) + (racing ? ", a connect racing" : ""));
            (void)reachable_.take_connections();  // the probes', so that its queue never fills
            const Exchange connected = raw_exchange(socket_, connect_line());
            ASSERT_NE(connected.reply.find("\"state\":\"connecting\""), std::string::npos) << connected.reply;
            std::this_thread::sleep_for(offset);
            const std::size_t first_disconnect = disconnects + 1;

            json stopped;
            if (racing) {
                // Written before the disconnect's connection is made: the daemon takes it first.
                Client second(socket_);
                ASSERT_TRUE(second.connected());
                ASSERT_TRUE(second.send(connect_line()));
                stopped = disconnect();
                ++disconnects;
                const Exchange raced = second.read_to_end();
                ASSERT_TRUE(raced.closed);
                // It may have come in after the disconnect after all, and started a client
                // of its own: then the user's last word is a disconnect sent now.
                if (raced.reply.find("\"type\":\"status\"") != std::string::npos) {
                    stopped = disconnect();
                    ++disconnects;
                }
            } else {
                stopped = disconnect();
                ++disconnects;
            }
            ASSERT_EQ(stopped["message"], "Protection stopped") << stopped;

            std::this_thread::sleep_for(time_to_show);
            const json after = status();
            ASSERT_EQ(after["state"], "disconnected") << after << "\n" << daemon_.stderr_text();
            ASSERT_EQ(after["message"], "Protection stopped") << after << "\n" << daemon_.stderr_text();

            const bool client_ran = disconnect_logged(first_disconnect).contains("(signal: 9 (SIGKILL))");
            offset += client_ran ? sweep_step : -sweep_step;
        }
    }

    const testing::LoopbackListener reachable_ = testing::listen_on_loopback(256);
};

TEST_F(DisconnectIsFinal, NoRecoveryStartsAClientAfterTheDisconnectAnswered) { sweep(false); }

TEST_F(DisconnectIsFinal, NorWithAConnectRacingTheDisconnect) { sweep(true); }

}  // namespace
}  // namespace zarn::e2e
