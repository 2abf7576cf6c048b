// Clients read whatever comes back on the socket. Reading must never crash, and an
// accepted reply must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto reply = zarn::parse_response(line);
    if (!reply) return 0;
    const auto again = zarn::parse_response(zarn::encode_response(*reply));
    if (!again || *again != *reply) std::abort();
    return 0;
}
