// Links are pasted in by users and arrive from subscriptions: any bytes may reach the
// parser. It must never crash, and it either yields a usable record or fails with one of
// its two messages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/access_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char*>(data), size);

    const auto parsed = zarn::parse_tt_link(link);
    if (parsed) {
        if (parsed->host.empty() || parsed->address.empty() || !parsed->tt_link) std::abort();
        // The stored link must read back to the same record.
        const auto again = zarn::parse_tt_link(*parsed->tt_link);
        if (!again || *again != *parsed) std::abort();
    } else {
        const std::string& message = parsed.error().message;
        if (message != "tt link is not valid base64" && message != "tt payload is not recognized") std::abort();
    }

    zarn::Server server;
    server.tt_link = std::string(link);
    (void)zarn::access_metadata(server);
    return 0;
}
