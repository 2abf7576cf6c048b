/*
 * Turns field values into payload bytes, and payload bytes into base64 links. Each of the two
 * builders appends to a byte string of its own and returns itself, so calls chain and one payload
 * can mix well-formed entries with broken ones. A builder converts to a string view, so it can be
 * handed straight to tt_link(), which encodes it in the chosen form. Whether a payload makes sense
 * as a whole is not checked.
 */
#pragma once
// Builds access links for tests and benchmarks: payloads in either layout, well-formed
// or deliberately broken, and their base64 text in every accepted form.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::testing {

// Unsigned base-128, least significant group first.
inline std::string varint(std::uint64_t value) {
    std::string out;
    // Seven bits go out per byte, with the high bit set while more follow. 300 leaves 0x2C as its
    // low group, written as 0xAC, and then 300 >> 7 = 2, written as 0x02. Zero skips the loop and
    // still gives one byte, 0x00.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// The keyed layout. `field` writes a well-formed entry; `key`, `length` and `raw` write
// exactly what they are given, for payloads that must not read.
class KeyedPayload {
public:
    KeyedPayload() = default;
    KeyedPayload(std::initializer_list<std::pair<std::uint32_t, std::string_view>> fields) {
        for (const auto& [number, value] : fields) field(number, value);
    }

    // The key holds the field number above three low bits that are set to 2 here. field(1, "ab")
    // has key 1 << 3 | 2 = 10 and writes 0A 02 61 62. Field 16 has key 130, which already takes
    // two bytes, 82 01.
    KeyedPayload& field(std::uint64_t number, std::string_view value) {
        key(number << 3 | 2);
        length(value.size());
        return raw(value);
    }
    KeyedPayload& key(std::uint64_t raw_key) { return raw(varint(raw_key)); }
    // Not tied to the bytes that follow: length(5) and then raw("ab") gives an entry that ends too
    // early.
    KeyedPayload& length(std::uint64_t value) { return raw(varint(value)); }
    KeyedPayload& raw(std::string_view bytes) {
        bytes_.append(bytes);
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    operator const std::string&() const { return bytes_; }
    // The view points into this builder's own bytes, so it holds only while the builder lives and
    // nothing more is appended.
    operator std::string_view() const { return bytes_; }

private:
    std::string bytes_;
};

// The tag-length layout: one tag byte, one length byte, the value.
class TagLengthPayload {
public:
    TagLengthPayload() = default;
    TagLengthPayload(std::initializer_list<std::pair<std::uint8_t, std::string_view>> entries) {
        for (const auto& [tag, value] : entries) entry(tag, value);
    }

    TagLengthPayload& entry(std::uint8_t tag, std::string_view value) {
        // A single byte cannot hold more than 255; without this check a value of 256 bytes would
        // be written with length 0. It comes before the first append, so a refused entry leaves
        // the payload as it was.
        if (value.size() > 0xFF) throw std::length_error("tag-length value longer than 255 bytes");
        bytes_.push_back(static_cast<char>(tag));
        bytes_.push_back(static_cast<char>(value.size()));
        return raw(value);
    }
    // An entry whose length byte says `claimed` whatever follows.
    TagLengthPayload& entry_claiming(std::uint8_t tag, std::uint8_t claimed, std::string_view value) {
        // entry_claiming(1, 5, "ab") writes 01 05 61 62, three bytes short of what it claims.
        bytes_.push_back(static_cast<char>(tag));
        bytes_.push_back(static_cast<char>(claimed));
        return raw(value);
    }
    TagLengthPayload& raw(std::string_view bytes) {
        bytes_.append(bytes);
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    operator const std::string&() const { return bytes_; }
    operator std::string_view() const { return bytes_; }

private:
    std::string bytes_;
};

enum class Base64Form { standard_padded, url_safe_padded, standard_unpadded, url_safe_unpadded };

// For tests that loop over the forms; a new enumerator has to be added here as well as in
// form_name().
inline constexpr std::array<Base64Form, 4> all_base64_forms = {Base64Form::standard_padded, Base64Form::url_safe_padded,
                                                               Base64Form::standard_unpadded,
                                                               Base64Form::url_safe_unpadded};

inline std::string_view form_name(Base64Form form) {
    switch (form) {
        case Base64Form::standard_padded: return "standard padded";
        case Base64Form::url_safe_padded: return "url-safe padded";
        case Base64Form::standard_unpadded: return "standard unpadded";
        case Base64Form::url_safe_unpadded: return "url-safe unpadded";
    }
    // Reached only by a value that is not one of the enumerators.
    return "?";
}

inline std::string base64_encode(std::string_view bytes, Base64Form form = Base64Form::standard_padded) {
    const bool url_safe = form == Base64Form::url_safe_padded || form == Base64Form::url_safe_unpadded;
    const bool padded = form == Base64Form::standard_padded || form == Base64Form::url_safe_padded;
    const std::string_view symbols = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and spill ones over the rest of the group.
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                    static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        // The shift binds tighter than the mask, so each round takes six bits from the top down.
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(symbols[group >> shift & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    // Eight bits need two symbols, the second filled up with four zero bits: "M" gives "TQ==", or
    // "TQ" unpadded.
    if (rest == 1) {
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        out.push_back(symbols[group >> 18 & 0x3F]);
        out.push_back(symbols[group >> 12 & 0x3F]);
        if (padded) out.append("==");
    } else if (rest == 2) {
        // Sixteen bits need three symbols, the last filled up with two zero bits: "Ma" gives
        // "TWE=", or "TWE" unpadded.
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1])
                                                                                    << 8;
        out.push_back(symbols[group >> 18 & 0x3F]);
        out.push_back(symbols[group >> 12 & 0x3F]);
        out.push_back(symbols[group >> 6 & 0x3F]);
        if (padded) out.push_back('=');
    }
    return out;
}

// A complete link as issuers hand it out: "tt://?" and the payload's base64.
inline std::string tt_link(std::string_view payload, Base64Form form = Base64Form::standard_padded) {
    return "tt://?" + base64_encode(payload, form);
}

}  // namespace zarn::testing
