// The tunnel client's output may hold the server's password in any surroundings: no line
// around it, whatever its bytes, may bring the password out of the redaction, and what
// comes out is always one printable, bounded line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/printable_line.hpp"
#include "core/text.hpp"
#include "daemon/tunnel/client_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 2) return 0;
    // The first byte sets the password's length, the second where it goes in the line.
    const std::size_t length = zarn::min_secret_masked_inside_words + static_cast<std::uint8_t>(input[0]) % 24;
    const auto place = static_cast<std::uint8_t>(input[1]);
    input.remove_prefix(2);
    if (input.size() < length) return 0;
    const std::string password(input.substr(0, length));
    std::string line(input.substr(length));
    line.insert(line.size() * place / 255, password);

    const std::string shown = zarn::redact_client_line(line, std::vector<std::string>{password});
    if (!zarn::is_valid_utf8(shown)) std::abort();
    if (shown.size() > zarn::max_client_line + 16) std::abort();
    for (const char c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    // The password as it would read in the line: it must not be there.
    const std::string readable = zarn::collapse_unicode_space(zarn::printable_line(password));
    // The mask's own text is no leak, even where the password looks like part of it.
    std::string unmasked = shown;
    for (std::size_t at; (at = unmasked.find(zarn::masked_secret)) != std::string::npos;)
        unmasked.replace(at, zarn::masked_secret.size(), "\n");
    if (zarn::utf8_characters(readable) >= zarn::min_secret_masked_inside_words && unmasked.contains(readable))
        std::abort();
    return 0;
}
