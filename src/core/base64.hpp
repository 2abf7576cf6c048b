#pragma once
// Exact base64 (RFC 4648): standard or URL-safe alphabet, padded or not, and nothing
// looser. Unused trailing bits must be zero; any other character, white space included,
// is an error.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarn {

// `text` as the first of padded standard, padded URL-safe, unpadded standard and unpadded
// URL-safe base64 that reads it. When all fail, the error is the last attempt's.
Result<std::string> decode_base64_any_form(std::string_view text);

}  // namespace zarn
