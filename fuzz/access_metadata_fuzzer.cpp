// Keyed links built from the input: any fields in any order, values of any length (past
// 127 bytes a length takes two bytes), field numbers past 32 bits. The password is written
// in capital letters and no other value holds one, so a capital letter in the metadata is
// a piece of the password. The metadata must be the link's own, as the parse stored it.
// Input: entries of a field selector byte, two length bytes (low bit of the second is
// bit 8) and the value bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "core/access_link.hpp"
#include "support/link_builder.hpp"

namespace {

constexpr std::uint64_t field_numbers[] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 15, 16, (1ULL << 29) + 1, (1ULL << 29) + 6, (1ULL << 32) + 1, (1ULL << 32) + 8,
};

bool is_password_byte(char c) { return c >= 'A' && c <= 'Z'; }

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ == size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
    std::string bytes(std::size_t count) {
        count = std::min(count, size_ - offset_);
        std::string out(reinterpret_cast<const char*>(data_ + offset_), count);
        offset_ += count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    // Host and address first, and never emptied later: the keyed reading always names a server.
    zarn::testing::KeyedPayload payload{{1, "h.example"}, {4, "192.0.2.1"}};
    while (!input.empty()) {
        const std::uint64_t number = field_numbers[input.byte() % std::size(field_numbers)];
        const std::size_t low = input.byte();
        std::string value = input.bytes(low | (input.byte() & 1u) << 8);
        const bool password = number == 3 || number == 6;
        for (char& c : value) {
            if (password) c = static_cast<char>('A' + static_cast<std::uint8_t>(c) % 26);
            else if (is_password_byte(c)) c = static_cast<char>(c - 'A' + 'a');
        }
        if (value.empty() && (number == 1 || number == 4)) continue;
        payload.field(number, value);
    }

    const auto server = zarn::parse_tt_link(zarn::testing::tt_link(payload));
    if (!server) std::abort();
    const zarn::AccessMetadata metadata = zarn::access_metadata(*server);
    if (metadata != zarn::AccessMetadata{server->expires_at, server->subscription_id, server->user_id}) std::abort();
    for (const auto& value : {metadata.expires_at, metadata.subscription_id, metadata.user_id})
        if (value && std::ranges::any_of(*value, is_password_byte)) std::abort();
    return 0;
}
