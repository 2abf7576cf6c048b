// Any bytes a local client sends reach this parser. It must never crash, and whatever it
// accepts must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (!zarn::is_valid_utf8(line)) return 0;
    const auto request = zarn::parse_request(zarn::trim_unicode_space(line));
    if (!request) return 0;
    if (line.find('\0') != std::string_view::npos) std::abort();  // no JSON text holds a raw NUL
    const auto again = zarn::parse_request(zarn::encode_request(*request));
    if (!again || *again != *request) std::abort();
    return 0;
}
