#pragma once
// Exact base64 (RFC 4648) for access links: standard or URL-safe alphabet, padded or
// not, and nothing looser. Unused trailing bits must be zero; any other character,
// white space included, is an error.

#include <string>
#include <string_view>

#include "error.hpp"

namespace zarn {

// The payload bytes of an access link: trims surrounding white space (text that is not
// UTF-8 is left as is, and fails), strips every leading "tt://?", then "tt://", then "?",
// and tries padded standard, padded URL-safe, unpadded standard and unpadded URL-safe
// base64 in that order. When all fail, the error is the last attempt's.
Result<std::string> base64_decode(std::string_view link);

}  // namespace zarn
