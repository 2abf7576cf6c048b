#pragma once
// The text of one nftables table of ours, written as one transaction that replaces it
// whole, and the shape it must read back as: shared by the kill switch's table and the
// table of apps outside the VPN. Each rule carries a label (its comment).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/firewall/firewall_rules.hpp"

namespace zarn {

struct NftChain {
    std::string_view name;
    std::string_view hook;  // empty: a regular chain, reached by goto
    std::string_view type = "filter";
    std::string_view priority = "filter";
    std::string_view policy = "drop";
};

struct NftRule {
    std::string_view chain;
    std::string body;
    std::string label;
};

// `add table`, `delete table`, then the table inet `table` with `comment` and the chains
// in order, each with its rules in order.
std::string render_table(std::string_view table, const std::string& comment, std::span<const NftChain> chains,
                         const std::vector<NftRule>& rules);

// What render_table loads, chain by chain.
std::vector<ChainShape> table_shape(std::span<const NftChain> chains, const std::vector<NftRule>& rules);

}  // namespace zarn
