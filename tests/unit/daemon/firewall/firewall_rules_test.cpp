#include "daemon/firewall/firewall_rules.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/firewall/table_check.hpp"

namespace zarn {
namespace {

const FirewallPlan plan{.endpoints = {{"198.18.0.2", 443, ""}, {"2001:db8::1", 8443, ""}}, .lan_bypass = true};

// The labels of each chain, read off the rendered text the way nft will load it.
std::map<std::string, std::vector<std::string>> labels_in(const std::string& text) {
    std::map<std::string, std::vector<std::string>> labels;
    std::string chain;
    const std::regex chain_line(R"(^\s*chain (\w+) \{)");
    const std::regex rule_comment(R"re( comment "([^"]*)"$)re");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (std::regex_search(line, found, chain_line)) chain = found[1];
        else if (!chain.empty() && std::regex_search(line, found, rule_comment)) labels[chain].push_back(found[1]);
    }
    return labels;
}

TEST(FirewallRules, TheRulesetReplacesOurTableAtomicallyAndLetsOutOnlyWhatTheTunnelNeeds) {
    const std::string text = render_ruleset(plan, "/var/lib/zarn");
    // One transaction: created if missing, deleted, written whole.
    EXPECT_TRUE(text.starts_with("add table inet zarn\ndelete table inet zarn\ntable inet zarn {\n")) << text;
    EXPECT_NE(text.find("comment \"zarnd /var/lib/zarn\""), std::string::npos);
    for (const char* hook : {"output", "input", "forward"})
        EXPECT_NE(text.find(std::string("type filter hook ") + hook + " priority filter; policy drop;"),
                  std::string::npos)
            << hook;
    // The endpoints, for root's sockets only, TCP and UDP, by family.
    EXPECT_NE(text.find("meta skuid 0 ip daddr 198.18.0.2 meta l4proto { tcp, udp } th dport 443 accept"),
              std::string::npos);
    EXPECT_NE(text.find("meta skuid 0 ip6 daddr 2001:db8::1 meta l4proto { tcp, udp } th dport 8443 accept"),
              std::string::npos);
    EXPECT_NE(text.find("oifname \"tun*\" accept"), std::string::npos);
    // The LAN's resolvers are refused before the LAN is let through.
    EXPECT_LT(text.find("th dport 53 goto refuse"), text.find("192.168.0.0/16 } accept"));
    // Nothing outbound passes for being established.
    const std::string output =
        text.substr(text.find("chain output"), text.find("chain input") - text.find("chain output"));
    EXPECT_EQ(output.find("established"), std::string::npos);
}

TEST(FirewallRules, WithoutSmartRoutingTheLanIsBlockedBothWaysAndANameNeverBecomesARule) {
    const FirewallPlan strict{.endpoints = {{"vpn.example", 443, ""}, {"198.18.0.2", 443, ""}}, .lan_bypass = false};
    const std::string text = render_ruleset(strict, "/s");
    EXPECT_EQ(text.find("192.168.0.0/16"), std::string::npos);
    EXPECT_EQ(text.find("fe80::/10 accept"), std::string::npos);
    EXPECT_EQ(text.find("vpn.example"), std::string::npos);
    auto labels = labels_in(text);
    EXPECT_EQ(labels["output"], (std::vector<std::string>{"loopback", "tunnel", "apps outside", "dhcp", "dhcpv6", "ndp",
                                                          "endpoint", "the rest"}));
    EXPECT_EQ(labels["input"],
              (std::vector<std::string>{"loopback", "tunnel", "apps outside", "addressed to another interface",
                                        "replies", "dhcp", "dhcpv6", "router advert", "ndp", "the rest"}));
}

// The rule a label names in a chain, as the text loads it, without its comment.
std::string rule_labelled(const std::string& text, const std::string& chain, const std::string& label) {
    const std::size_t start = text.find("chain " + chain + " {");
    const std::size_t end = text.find("\n  }", start);
    std::istringstream lines(text.substr(start, end - start));
    const std::string tail = " comment \"" + label + "\"";
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with(tail)) continue;
        line.resize(line.size() - tail.size());
        return line.substr(line.find_first_not_of(' '));
    }
    return "(no rule " + label + " in " + chain + ")";
}

// What a link needs goes out only where it stays on the link, and every exemption
// names its destination: a port pair alone would carry a datagram to any host.
TEST(FirewallRules, TheLinksExemptionsReachNoUnicastHostBeyondTheLink) {
    struct Case {
        const char* chain;
        const char* label;
        const char* rule;
    };
    const Case cases[] = {
        {"output", "dhcp", "udp sport 68 ip daddr 255.255.255.255 udp dport 67 accept"},
        {"output", "dhcpv6",
         "ip6 saddr fe80::/10 udp sport 546 ip6 daddr { ff02::1:2, ff05::1:3 } udp dport 547 accept"},
        {"output", "ndp",
         "ip6 daddr { fe80::/10, ff00::/8 } icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
         "accept"},
        {"input", "router advert", "ip6 saddr fe80::/10 ip6 hoplimit 255 icmpv6 type nd-router-advert accept"},
        {"input", "ndp", "ip6 hoplimit 255 icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept"},
        {"input", "addressed to another interface", "fib daddr type local fib daddr . iif type != local drop"},
        {"input", "lan",
         "ip saddr { 0.0.0.0/8, 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3 } "
         "accept"},
        {"input", "lan v6", "ip6 saddr { ::1/128, fc00::/7, fe80::/10 } accept"},
    };
    const std::string text = render_ruleset(plan, "/s");
    for (const Case& c : cases) EXPECT_EQ(rule_labelled(text, c.chain, c.label), c.rule) << c.chain << " " << c.label;
}

TEST(FirewallRules, WithSmartRoutingTheLanComesInAfterWhatIsAddressedElsewhereIsDropped) {
    const auto input = labels_in(render_ruleset(plan, "/s"))["input"];
    const auto at = [&input](const char* label) {
        return std::find(input.begin(), input.end(), label) - input.begin();
    };
    // A LAN neighbour's packet for the tunnel's address must meet the drop before the LAN's accept.
    EXPECT_LT(at("addressed to another interface"), at("replies"));
    EXPECT_LT(at("addressed to another interface"), at("lan"));
    EXPECT_EQ(at("lan v6"), at("lan") + 1);
    EXPECT_EQ(input.back(), "the rest");
}

TEST(FirewallRules, TheExpectedShapeIsWhatTheTextLoads) {
    for (const FirewallPlan& one : {plan, FirewallPlan{}}) {
        const auto labels = labels_in(render_ruleset(one, "/s"));
        for (const ChainShape& chain : expected_chains(one)) {
            const auto found = labels.find(chain.name);
            ASSERT_NE(found, labels.end()) << chain.name;
            EXPECT_EQ(found->second, chain.labels) << chain.name;
        }
    }
    EXPECT_EQ(removal_ruleset(), "add table inet zarn\ndelete table inet zarn\n");
}

// A listing as `nft -j list table inet zarn` prints it, built from a shape and then spoilt.
nlohmann::json listing_of(const std::vector<ChainShape>& chains) {
    nlohmann::json entries = nlohmann::json::array();
    entries.push_back({{"metainfo", {{"version", "1.0.6"}}}});
    entries.push_back({{"table", {{"family", "inet"}, {"name", "zarn"}, {"handle", 1}}}});
    for (const ChainShape& chain : chains) {
        nlohmann::json object{{"family", "inet"}, {"table", "zarn"}, {"name", chain.name}};
        if (!chain.hook.empty()) {
            object["type"] = "filter";
            object["hook"] = chain.hook;
            object["prio"] = 0;
            object["policy"] = "drop";
        }
        entries.push_back({{"chain", object}});
    }
    for (const ChainShape& chain : chains)
        for (const std::string& label : chain.labels)
            entries.push_back(
                {{"rule", {{"family", "inet"}, {"table", "zarn"}, {"chain", chain.name}, {"comment", label}}}});
    return {{"nftables", entries}};
}

TEST(TableCheck, PassesOnlyTheTableAsWritten) {
    const std::vector<ChainShape> expected = expected_chains(plan);
    EXPECT_TRUE(check_table(listing_of(expected).dump(), expected));

    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> spoil;
        const char* error_part;
    };
    const Case cases[] = {
        {"accept policy", [](nlohmann::json& d) { d["nftables"][3]["chain"]["policy"] = "accept"; }, "not hooked"},
        {"a rule gone", [](nlohmann::json& d) { d["nftables"].erase(d["nftables"].size() - 1); }, "differ"},
        {"a rule of another table",
         [](nlohmann::json& d) { d["nftables"][d["nftables"].size() - 1]["rule"]["table"] = "other"; }, "differ"},
        {"no table", [](nlohmann::json& d) { d["nftables"].erase(1); }, "is not there"},
        {"a chain gone", [](nlohmann::json& d) { d["nftables"].erase(2); }, "chain"},
    };
    for (const Case& c : cases) {
        nlohmann::json document = listing_of(expected);
        c.spoil(document);
        const Result<void> checked = check_table(document.dump(), expected);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_NE(checked.error().message.find(c.error_part), std::string::npos)
            << c.what << ": " << checked.error().message;
    }
    EXPECT_FALSE(check_table("Error: No such file or directory", expected));
}

}  // namespace
}  // namespace zarn
