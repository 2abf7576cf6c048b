#pragma once
// Whether a text is an IP address in the standard text forms (as inet_pton reads them).

#include <string_view>

namespace zarn {

bool is_ipv4_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);

}  // namespace zarn
