#include "daemon/firewall/exclusion_rules.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/firewall/table_check.hpp"

namespace zarn {
namespace {

const ExclusionGroup group{.path = "unified/zarn-exclude", .levels = {1, 2}};

TEST(ExclusionRules, TheTableMarksTheGroupAtEachDepthAndReplacesItselfAtomically) {
    const std::string text = render_exclusion_ruleset(group, "/var/lib/zarn");
    EXPECT_TRUE(
        text.starts_with("add table inet zarn_exclude\ndelete table inet zarn_exclude\ntable inet zarn_exclude {\n"))
        << text;
    for (const char* part : {
             "type route hook output priority mangle; policy accept;",
             "socket cgroupv2 level 1 \"unified/zarn-exclude\" meta mark set 0x5a52 ct mark set 0x5a52",
             "socket cgroupv2 level 2 \"unified/zarn-exclude\"",
             "ct mark 0x5a52 meta mark set 0x5a52",
             "meta mark 0x5a52 oifname != \"tun*\" masquerade",
             "comment \"zarnd /var/lib/zarn\"",
         })
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(exclusion_removal_ruleset(), "add table inet zarn_exclude\ndelete table inet zarn_exclude\n");
}

TEST(ExclusionRules, ReadingBackChecksEachChainsTypeAndPolicy) {
    const std::vector<ChainShape> expected = exclusion_chains(group);
    nlohmann::json listing = {{"nftables", nlohmann::json::array()}};
    listing["nftables"].push_back({{"table", {{"family", "inet"}, {"name", "zarn_exclude"}}}});
    for (const ChainShape& shape : expected) {
        listing["nftables"].push_back({{"chain",
                                        {{"family", "inet"},
                                         {"table", "zarn_exclude"},
                                         {"name", shape.name},
                                         {"hook", shape.hook},
                                         {"type", shape.type},
                                         {"policy", shape.policy}}}});
        for (const std::string& label : shape.labels)
            listing["nftables"].push_back(
                {{"rule", {{"family", "inet"}, {"table", "zarn_exclude"}, {"chain", shape.name}, {"comment", label}}}});
    }
    EXPECT_TRUE(check_table(listing.dump(), exclusion_table, expected));
    // The kill switch's table of the same shape is not ours here.
    EXPECT_FALSE(check_table(listing.dump(), expected));
    // A route chain loaded as a filter chain would not re-route: it does not pass.
    listing["nftables"][1]["chain"]["type"] = "filter";
    EXPECT_FALSE(check_table(listing.dump(), exclusion_table, expected));
}

}  // namespace
}  // namespace zarn
