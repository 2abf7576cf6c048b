#pragma once
// Addresses as the daemon shows them: in replies and error messages, never the password.

#include <string>
#include <string_view>

namespace zarn {

inline constexpr std::string_view password_mask = "***";

// `url` with the password of its user information replaced by `password_mask`; the
// scheme, user name, host, port, path and query stay as they are. Everything from the
// first colon of the user information (literal, or written %3A: that reaches the server
// as the separator too) to the last '@' before the path counts as the password, so an
// unescaped '@' inside it cannot uncover the rest. An address without a scheme is read
// as starting with its host.
std::string redact_url_password(std::string_view url);

}  // namespace zarn
