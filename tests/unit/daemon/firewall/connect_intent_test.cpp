#include "daemon/firewall/connect_intent.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ConnectIntent, RoundTripsWithoutCredentialsAndRefusesWhatCouldNotBeARule) {
    ConnectIntent intent;
    intent.mode = ConnectMode::secure;
    intent.options.smart_routing = false;
    intent.options.protocol = "quic";
    intent.options.kill_switch = true;
    intent.options.reconnect = true;
    intent.server_name = "Oslo \"1\"";
    intent.endpoints = {{"198.18.0.2", 443, "vpn.example"}, {"2001:db8::1", 8443, ""}};
    const std::string text = encode_intent(intent);
    const Result<ConnectIntent> read = decode_intent(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, intent);
    EXPECT_FALSE(plan_of(intent).lan_bypass);

    const char* refused[] = {
        "",
        "[]",
        R"({"request":{"type":"status"},"server":"x","endpoints":[]})",
        R"({"request":{"type":"connect","mode":"fastest"},"server":"x","endpoints":[{"address":"vpn.example","port":443}]})",
        R"({"request":{"type":"connect","mode":"fastest"},"server":"x","endpoints":[{"address":"1.2.3.4; flush ruleset","port":443}]})",
        R"({"request":{"type":"connect","mode":"fastest"},"server":"x","endpoints":[{"address":"198.18.0.2","port":70000}]})",
        R"({"request":{"type":"connect","mode":"fastest"},"endpoints":[]})",
    };
    for (const char* bad : refused) EXPECT_FALSE(decode_intent(bad)) << bad;
}

}  // namespace
}  // namespace zarn
