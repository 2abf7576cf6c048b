#include "daemon/tunnel/connection_state.hpp"

#include <gtest/gtest.h>

#include "core/protocol.hpp"

namespace zarn {
namespace {

// The daemon never writes "disconnected" itself: the initial status comes from the
// protocol's record, and the enum must read it back as the same state.
TEST(ConnectionState, TheInitialStatusIsDisconnected) {
    EXPECT_EQ(ConnectionStatus::initial(0).state, to_string(ConnectionState::disconnected));
}

}  // namespace
}  // namespace zarn
