#pragma once
// Exact base64 (RFC 4648) for access links: standard or URL-safe alphabet, padded or
// not, and nothing looser. Unused trailing bits must be zero; any other character,
// white space included, is an error.

#include <string>
#include <string_view>

#include "error.hpp"

namespace zarn {

// The payload bytes of an access link: trims surrounding white space, strips the
// "tt://?" / "tt://" / "?" prefixes, then tries padded standard, padded URL-safe,
// unpadded standard and unpadded URL-safe base64 in that order.
Result<std::string> base64_decode(std::string_view link);

}  // namespace zarn
