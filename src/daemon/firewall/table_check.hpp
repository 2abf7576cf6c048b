#pragma once
// Reading our table back: what `nft -j list table inet zarn` printed, compared with
// what was written, so a ruleset the kernel took differently never passes for ours.

#include <string_view>

#include "core/error.hpp"
#include "daemon/firewall/firewall_rules.hpp"

namespace zarn {

// Succeeds when `listing` holds our table with exactly the chains of `expected`: each
// with its hook, the filter type and a drop policy, and its rules' labels in order.
// Fails with what differs.
Result<void> check_table(std::string_view listing, const std::vector<ChainShape>& expected);

}  // namespace zarn
