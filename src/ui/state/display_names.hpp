#pragma once
// The names and country codes the screens show for a server or a status text.

#include <string>
#include <string_view>

#include "core/protocol.hpp"

namespace zarn::ui {

// "Finland", "Netherlands 1", "Netherlands 3", "Netherlands" or "ZARN route", by the first
// matching marker in the lower-cased text.
std::string display_name_from_text(std::string_view text);
// display_name_from_text of the server's name, host and address joined by blanks.
std::string display_server_name(const ServerView& server);
// "NL" or "FI".
std::string country_code(const ServerView& server);
// The key of a server in the latency map: name, "|", address.
std::string latency_key(const ServerView& server);

}  // namespace zarn::ui
