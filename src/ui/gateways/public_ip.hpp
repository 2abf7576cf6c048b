#pragma once
// The machine's public IP address as an echo service on the internet sees it.

#include <chrono>
#include <cstddef>
#include <string>

#include "ui/gateways/outcome.hpp"

namespace zarn::ui {

inline constexpr const char* public_ip_url_variable = "ZARN_PUBLIC_IP_URL";
inline constexpr std::chrono::milliseconds public_ip_limit{8000};
// An address is a few dozen bytes: a longer answer is not an echo of one.
inline constexpr std::size_t public_ip_max_body = 64 * 1024;

// ZARN_PUBLIC_IP_URL when set and not empty, else the address this build was made with.
std::string public_ip_url();

// One HTTPS GET of public_ip_url() with a new client: the body, decoded as UTF-8 and
// trimmed, unchecked. The certificate is verified (SSL_CERT_FILE / SSL_CERT_DIR name the
// trust store when set); a status from 400 to 599 is an error. Blocks up to 8 s.
Outcome<std::string> fetch_public_ip();

}  // namespace zarn::ui
