#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zarn {
namespace {

enum class Alphabet { standard, url_safe };
enum class Padding { required, forbidden };

constexpr std::uint8_t not_a_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> symbol_table(char symbol_62, char symbol_63) {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_a_symbol);
    constexpr std::string_view common = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < common.size(); ++i)
        table[static_cast<unsigned char>(common[i])] = static_cast<std::uint8_t>(i);
    table[static_cast<unsigned char>(symbol_62)] = 62;
    table[static_cast<unsigned char>(symbol_63)] = 63;
    return table;
}

constexpr auto standard_symbols = symbol_table('+', '/');
constexpr auto url_safe_symbols = symbol_table('-', '_');

// Only the canonical encoding of a byte string is accepted, so each payload has exactly
// one text per variant and nothing can be smuggled in the padding or the spare bits.
Result<std::string> decode_variant(std::string_view text, Alphabet alphabet, Padding padding) {
    const auto& symbols = alphabet == Alphabet::standard ? standard_symbols : url_safe_symbols;

    std::size_t data_length = text.size();
    if (padding == Padding::required) {
        if (text.size() % 4 != 0) return fail(fmt::format("invalid base64 length {}: padding required", text.size()));
        std::size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        data_length = text.size() - pad;
    }
    // Whatever is left must be symbols only: a stray "=" (a third pad, one in the middle,
    // or any pad when none is allowed) fails here like any other foreign character.
    for (std::size_t i = 0; i < data_length; ++i) {
        if (symbols[static_cast<unsigned char>(text[i])] == not_a_symbol)
            return fail(fmt::format("invalid base64 symbol at offset {}", i));
    }
    // With padding required, a length that is a multiple of four and at most two pads
    // leave 0, 2 or 3 symbols in the last group: exactly the pads it needs.
    const std::size_t tail = data_length % 4;
    if (tail == 1) return fail(fmt::format("invalid base64 length {}", text.size()));

    std::string out;
    out.reserve(data_length / 4 * 3 + 2);
    const auto value = [&](std::size_t i) -> std::uint32_t { return symbols[static_cast<unsigned char>(text[i])]; };
    std::size_t i = 0;
    for (; i + 4 <= data_length; i += 4) {
        const std::uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
        out.push_back(static_cast<char>(group >> 16));
        out.push_back(static_cast<char>(group >> 8 & 0xFF));
        out.push_back(static_cast<char>(group & 0xFF));
    }
    if (tail == 2) {
        const std::uint32_t group = value(i) << 6 | value(i + 1);
        if ((group & 0x0F) != 0) return fail(fmt::format("non-zero trailing bits at offset {}", i + 1));
        out.push_back(static_cast<char>(group >> 4));
    } else if (tail == 3) {
        const std::uint32_t group = value(i) << 12 | value(i + 1) << 6 | value(i + 2);
        if ((group & 0x03) != 0) return fail(fmt::format("non-zero trailing bits at offset {}", i + 2));
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2 & 0xFF));
    }
    return out;
}

}  // namespace

Result<std::string> decode_base64_any_form(std::string_view text) {
    Result<std::string> decoded = decode_variant(text, Alphabet::standard, Padding::required);
    if (decoded) return decoded;
    if ((decoded = decode_variant(text, Alphabet::url_safe, Padding::required))) return decoded;
    if ((decoded = decode_variant(text, Alphabet::standard, Padding::forbidden))) return decoded;
    return decode_variant(text, Alphabet::url_safe, Padding::forbidden);
}

}  // namespace zarn
