#include "core/access_link.hpp"

#include <cstdint>
#include <utility>

#include "core/base64.hpp"
#include "core/ip_literal.hpp"
#include "core/text.hpp"

namespace zarn {
namespace {

constexpr std::string_view not_base64 = "tt link is not valid base64";
constexpr std::string_view not_recognized = "tt payload is not recognized";

// What a payload has set so far; every layout fills the same targets.
struct Parts {
    std::string host;
    std::string address;
    std::string username;
    std::string password;
    AccessMetadata metadata;

    std::optional<Server> into_server() && {
        return server_from_parts(std::move(host), std::move(address), std::move(username), std::move(password),
                                 std::move(metadata.expires_at), std::move(metadata.subscription_id),
                                 std::move(metadata.user_id));
    }
};

// Tags 7 to 9 mean the same in both layouts.
bool set_metadata(AccessMetadata& metadata, std::uint64_t number, std::string value) {
    switch (number) {
        case 7: metadata.expires_at = std::move(value); return true;
        case 8: metadata.subscription_id = std::move(value); return true;
        case 9: metadata.user_id = std::move(value); return true;
        default: return false;
    }
}

// Field 2 holds the username in some links and the address in others: the value decides.
bool looks_like_address(const std::string& value) {
    return value.find(':') != std::string::npos || is_ipv4_literal(value) || is_ipv6_literal(value);
}

void set_keyed(Parts& parts, std::uint64_t number, std::string value) {
    switch (number) {
        case 1: parts.host = std::move(value); break;
        case 2: (looks_like_address(value) ? parts.address : parts.username) = std::move(value); break;
        case 3:
        case 6: parts.password = std::move(value); break;
        case 4: parts.address = std::move(value); break;
        case 5: parts.username = std::move(value); break;
        default: set_metadata(parts.metadata, number, std::move(value)); break;
    }
}

void set_tag_length(Parts& parts, std::uint8_t tag, std::string value) {
    switch (tag) {
        case 1: parts.host = std::move(value); break;
        case 2: parts.address = std::move(value); break;
        case 5: parts.username = std::move(value); break;
        case 6: parts.password = std::move(value); break;
        default: set_metadata(parts.metadata, tag, std::move(value)); break;
    }
}

// An unsigned base-128 varint at `offset`, advancing it; nothing when the bytes end
// inside it or it does not fit in 64 bits.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& offset) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (offset >= bytes.size()) return std::nullopt;
        const auto byte = static_cast<std::uint8_t>(bytes[offset++]);
        // The tenth byte holds bit 63 only: anything more is past 64 bits.
        if (shift == 63 && byte > 1) return std::nullopt;
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// The keyed layout: length-delimited fields, each a key varint (field number and wire
// type 2), a length varint and the value. Nothing unless the payload is used up exactly.
std::optional<Parts> read_keyed(std::string_view payload) {
    Parts parts;
    std::size_t offset = 0;
    while (offset < payload.size()) {
        const auto key = read_varint(payload, offset);
        if (!key || (*key & 7) != 2) return std::nullopt;
        const auto length = read_varint(payload, offset);
        if (!length || *length > payload.size() - offset) return std::nullopt;
        const auto value_length = static_cast<std::size_t>(*length);
        // The whole field number counts: cut to 32 bits, fields 2^29+1 and 2^32+1 would act as field 1.
        set_keyed(parts, *key >> 3, utf8_lossy(payload.substr(offset, value_length)));
        offset += value_length;
    }
    return parts;
}

// The record a payload gives in the keyed layout; nothing when that reading fails or
// names no server.
std::optional<Server> keyed_server(std::string_view payload) {
    auto keyed = read_keyed(payload);
    return keyed ? std::move(*keyed).into_server() : std::nullopt;
}

// The tag-length layout: one tag byte, one length byte, the value. Hands each entry to
// `set` and stops at one whose value runs past the end, answering false; one leftover
// byte is ignored.
template <typename Set>
bool walk_tag_length(std::string_view payload, Set&& set) {
    std::size_t offset = 0;
    while (offset + 2 <= payload.size()) {
        const auto tag = static_cast<std::uint8_t>(payload[offset]);
        const auto length = static_cast<std::uint8_t>(payload[offset + 1]);
        if (offset + 2 + length > payload.size()) return false;
        set(tag, utf8_lossy(payload.substr(offset + 2, length)));
        offset += 2 + length;
    }
    return true;
}

// A value running past the end rejects the whole payload.
std::optional<Parts> read_tag_length(std::string_view payload) {
    Parts parts;
    const bool complete = walk_tag_length(
        payload, [&](std::uint8_t tag, std::string value) { set_tag_length(parts, tag, std::move(value)); });
    if (!complete) return std::nullopt;
    return parts;
}

// Trimming reads UTF-8; ill-formed text is left as is and fails to decode on its first
// foreign byte anyway.
std::string_view trimmed(std::string_view link) { return is_valid_utf8(link) ? trim_unicode_space(link) : link; }

// Repeated prefixes are tolerated because links get pasted into fields that already hold one.
std::string_view strip_link_prefixes(std::string_view text) {
    for (const std::string_view prefix : {std::string_view("tt://?"), std::string_view("tt://")})
        while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    while (text.starts_with('?')) text.remove_prefix(1);
    return text;
}

}  // namespace

Result<std::string> base64_decode(std::string_view link) {
    return decode_base64_any_form(strip_link_prefixes(trimmed(link)));
}

Result<Server> parse_tt_link(std::string_view link) {
    const auto payload = base64_decode(link);
    if (!payload) return fail(std::string(not_base64), {payload.error().message});

    std::optional<Server> server = keyed_server(*payload);
    // Both layouts are in use and a payload may happen to read as keyed without naming a
    // server, so the older layout gets its turn from scratch.
    if (!server && payload->size() >= 2) {
        if (auto tag_length = read_tag_length(*payload)) server = std::move(*tag_length).into_server();
    }
    if (!server) return fail(std::string(not_recognized));

    server->tt_link = std::string(trimmed(link));
    return std::move(*server);
}

AccessMetadata access_metadata(const Server& server) {
    AccessMetadata metadata;
    if (!server.tt_link) return metadata;
    const auto payload = base64_decode(*server.tt_link);
    if (!payload) return metadata;
    // Read in the layout the link was parsed in. Walked as tag-length, a keyed payload
    // drifts out of step once a key or length takes two varint bytes, and can then
    // present password bytes as metadata.
    if (auto keyed = keyed_server(*payload))
        return {std::move(keyed->expires_at), std::move(keyed->subscription_id), std::move(keyed->user_id)};
    // Lenient on purpose: a stored link was accepted once, so keep whatever reads.
    walk_tag_length(*payload,
                    [&](std::uint8_t tag, std::string value) { set_metadata(metadata, tag, std::move(value)); });
    return metadata;
}

}  // namespace zarn
