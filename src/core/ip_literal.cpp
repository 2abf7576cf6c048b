#include "core/ip_literal.hpp"

#include <string>

#include <arpa/inet.h>

namespace zarn {
namespace {

bool parses_as(int family, std::string_view text) {
    // inet_pton reads a C string: an embedded NUL would let "10.0.0.1\0junk" pass.
    if (text.find('\0') != std::string_view::npos) return false;
    unsigned char parsed[sizeof(in6_addr)];
    return inet_pton(family, std::string(text).c_str(), parsed) == 1;
}

}  // namespace

bool is_ipv4_literal(std::string_view text) { return parses_as(AF_INET, text); }
bool is_ipv6_literal(std::string_view text) { return parses_as(AF_INET6, text); }

}  // namespace zarn
