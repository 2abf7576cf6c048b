#pragma once
// Reading a table of ours back: what `nft -j list table inet NAME` printed, compared with
// what was written, so a ruleset the kernel took differently never passes for ours.

#include <string_view>

#include "core/error.hpp"
#include "daemon/firewall/firewall_rules.hpp"

namespace zarn {

// Succeeds when `listing` holds our table with exactly the chains of `expected`: each
// with its hook, the filter type and a drop policy, and its rules' labels in order.
// Fails with what differs.
Result<void> check_table(std::string_view listing, const std::vector<ChainShape>& expected);

// The same for our table named `table` (family inet), each hooked chain with the type
// and policy its shape names.
Result<void> check_table(std::string_view listing, std::string_view table, const std::vector<ChainShape>& expected);

}  // namespace zarn
