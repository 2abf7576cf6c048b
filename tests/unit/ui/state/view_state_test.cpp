// The connection's view state and the server the route card refers to.

#include "ui/state/view_state.hpp"

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

// Leaving out active_server gives a status that names no server, which is different from having no
// status at all.
ConnectionStatus with_state(std::string state, std::optional<std::string> active_server = std::nullopt) {
    ConnectionStatus status;
    status.state = std::move(state);
    status.active_server = std::move(active_server);
    return status;
}

// Every server built here shares the default address, so the route cases can only tell servers
// apart by name, host or display name.
ServerView named(std::string name, std::string host, std::string address = "203.0.113.7:443") {
    ServerView server;
    server.name = std::move(name);
    server.host = std::move(host);
    server.address = std::move(address);
    return server;
}

// Matching is case-sensitive: "connected" maps to Connected, but "Connected" falls to Error, as do
// empty text and a missing status. Three separate texts share Reconnecting.
TEST(ViewState, FollowsTheExactStateText) {
    struct Case {
        std::optional<std::string> state;
        ConnectionViewState view;
    };
    for (const Case& c : {
             Case{std::nullopt, ConnectionViewState::Error},
             Case{"connected", ConnectionViewState::Connected},
             Case{"connecting", ConnectionViewState::Connecting},
             Case{"reconnecting", ConnectionViewState::Reconnecting},
             Case{"recovering", ConnectionViewState::Reconnecting},
             Case{"protecting", ConnectionViewState::Reconnecting},
             Case{"disconnected", ConnectionViewState::Disconnected},
             Case{"Connected", ConnectionViewState::Error},
             Case{"", ConnectionViewState::Error},
         }) {
        // The explicit std::optional gives both branches a common type. An empty state text still
        // produces a status, so it is tested apart from nullopt.
        const auto status = c.state ? std::optional(with_state(*c.state)) : std::nullopt;
        EXPECT_EQ(view_state_of(status), c.view) << c.state.value_or("(no status)");
    }
    EXPECT_TRUE(is_active(ConnectionViewState::Reconnecting));
    EXPECT_FALSE(is_active(ConnectionViewState::Disconnected));
    EXPECT_FALSE(is_active(ConnectionViewState::Error));
}

// Where a status match is expected, the active index points at a different server, so falling back
// by mistake fails the case. With "Amsterdam" and index 0, the answer must be 1 while connected
// but 0 once disconnected.
TEST(RouteServer, WhileActiveFollowsTheStatusElseTheActiveIndex) {
    // Display names Finland, Netherlands 1 and Netherlands 3: none of them "ZARN route".
    const std::vector<ServerView> servers{named("Helsinki finland", "fi.example"), named("Amsterdam", "nl1.example"),
                                          named("Rotterdam nl3", "rt.example")};
    struct Case {
        const char* what;
        std::optional<ConnectionStatus> status;
        std::optional<std::uint64_t> active_index;
        std::optional<std::size_t> route;
    };
    // With three servers, index 3 is one past the end and must give nullopt rather than be clamped
    // to 2.
    for (const Case& c : {
             Case{"by name", with_state("connected", "Amsterdam"), 0, 1},
             Case{"by host", with_state("connecting", "rt.example"), 0, 2},
             Case{"the first match in list order", with_state("connected", "finland nl1"), 2, 0},
             Case{"by display name", with_state("connected", "NL1 node"), 0, 1},
             Case{"no match falls back to the index", with_state("connected", "Tokyo"), 2, 2},
             Case{"not active uses the index", with_state("disconnected", "Amsterdam"), 0, 0},
             Case{"no status", std::nullopt, 2, 2},
             Case{"index out of range", with_state("disconnected"), 3, std::nullopt},
             Case{"no index", with_state("connected"), std::nullopt, std::nullopt},
         }) {
        // The view state comes from the same status, so a wrong mapping in view_state_of can fail
        // these cases too.
        EXPECT_EQ(route_server_index(view_state_of(c.status), c.status, servers, c.active_index), c.route) << c.what;
    }
}

}  // namespace
}  // namespace zarn::ui
