/*
 * Checks how an access link turns into a server record and which metadata is read back from it. A
 * link is base64 text around one of two binary layouts: keyed entries, with varint keys and
 * lengths, or tag-length entries, with one byte for each. The keyed reading comes first, and the
 * same bytes are read as tag-length when it fails or names no server. Builders make the payloads,
 * so a case states only the entries that matter. The later tests hold the metadata reading to the
 * same choice of layout, since walking a keyed link as tag-length can surface parts of its
 * password.
 */
#include "core/access_link.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/link_builder.hpp"
#include "support/out_of_step_link.hpp"

namespace zarn {

// Found by argument-dependent lookup, so failures show the texts rather than raw bytes.
void PrintTo(const AccessMetadata& metadata, std::ostream* out) {
    // Quotes a present value and prints null for an absent one, so a failure shows whether a field
    // was empty or missing; the two are different results here.
    const auto opt = [](const std::optional<std::string>& value) { return value ? '"' + *value + '"' : "null"; };
    *out << "expires_at=" << opt(metadata.expires_at) << " subscription_id=" << opt(metadata.subscription_id)
         << " user_id=" << opt(metadata.user_id);
}

namespace {

using testing::Base64Form;
using testing::KeyedPayload;
using testing::TagLengthPayload;
using testing::all_base64_forms;
using testing::base64_encode;
using testing::form_name;
using testing::tt_link;

// The first message is for text that does not decode, the second for bytes that decode but give no
// record in either layout. An empty link decodes to no bytes, so it gets the second.
constexpr std::string_view not_base64 = "tt link is not valid base64";
constexpr std::string_view not_recognized = "tt payload is not recognized";

// The parts of a record a link decides, so cases can state just those.
struct Parts {
    std::string host;
    std::string address;
    std::string username;
    std::string password;
    // Has a default so that cases without metadata can leave it out.
    AccessMetadata metadata = {};

    bool operator==(const Parts&) const = default;
};

// Leaves out the name, the protocol, the two switches and the stored link. The test of forms and
// prefixes compares whole records, so those are covered there.
Parts parts_of(const Server& server) {
    return {server.host,
            server.address,
            server.username,
            server.password,
            {server.expires_at, server.subscription_id, server.user_id}};
}

std::ostream& operator<<(std::ostream& out, const Parts& parts) {
    out << "{host=\"" << parts.host << "\" address=\"" << parts.address << "\" username=\"" << parts.username
        << "\" password=\"" << parts.password << "\" ";
    PrintTo(parts.metadata, &out);
    return out << "}";
}

// Gives "parsed" on success, a text that matches neither message, so a link accepted by mistake
// shows up as a plain string mismatch.
std::string parse_error(std::string_view link) {
    const auto parsed = parse_tt_link(link);
    return parsed ? "parsed" : parsed.error().message;
}

TEST(LinkPayload, PrefixesAndSurroundingSpace) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;  // nothing: rejected
    };
    const Case cases[] = {
        {"tt://?Zm9v", "foo"},
        {"tt://Zm9v", "foo"},
        {"?Zm9v", "foo"},
        {"tt://?tt://?tt://Zm9v", "foo"},  // "tt://?" runs first, then "tt://"
        {"tt://tt://??Zm9v", "foo"},
        {"tt://?-_8", "\xFB\xFF"},  // the payload in another form
        {"tt://?", ""},
        {"", ""},
        {" \t tt://?Zm9v\r\n", "foo"},
        {"\xC2\xA0Zm9v\xE3\x80\x80", "foo"},  // no-break and ideographic space
        {"?tt://Zm9v", std::nullopt},         // a "?" does not come before the other prefixes
        {"TT://?Zm9v", std::nullopt},
        {"Tt://Zm9v", std::nullopt},
        {"tt:/?Zm9v", std::nullopt},
        {"tt://? Zm9v", std::nullopt},
        {"tt://?Zm9v\nYmFy", std::nullopt},
        {"Zm9v YmFy", std::nullopt},
        {"\xFFZm9v", std::nullopt},  // ill-formed UTF-8 is not trimmed, just rejected
        {"Zm9v\xC3", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = base64_decode(c.text);
        if (c.bytes) {
            ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        } else {
            EXPECT_FALSE(decoded) << c.text;
        }
    }
}

TEST(AccessLink, EveryFormAndPrefixOfOnePayloadGivesTheSameRecord) {
    const std::string payload =
        KeyedPayload{{1, "vpn.example.org"}, {4, "203.0.113.5:443"}, {5, "alice"}, {6, "s3cr>t??"}, {8, "sub-42"}};
    // '+' and '/' are the two characters that the standard and URL-safe alphabets write
    // differently. Without both in the text, the forms would not differ in their letters and the
    // loop below would prove less.
    ASSERT_NE(base64_encode(payload).find_first_of("+"), std::string::npos);  // the alphabets must differ here
    ASSERT_NE(base64_encode(payload).find_first_of("/"), std::string::npos);

    const Server expected{.name = "vpn.example.org",
                          .host = "vpn.example.org",
                          .address = "203.0.113.5:443",
                          .username = "alice",
                          .password = "s3cr>t??",
                          .protocol = "http2",
                          .smart_routing = true,
                          .anti_dpi = false,
                          .tt_link = std::nullopt,
                          .expires_at = std::nullopt,
                          .subscription_id = "sub-42",
                          .user_id = std::nullopt};
    for (const auto form : all_base64_forms) {
        for (const std::string prefix : {"tt://?", "tt://", ""}) {
            const std::string link = prefix + base64_encode(payload, form);
            // The blanks are added around the link after it is built, so `link` remains the exact
            // text the record is expected to keep.
            const auto parsed = parse_tt_link(" \t" + link + "\r\n");
            ASSERT_TRUE(parsed) << link << " (" << form_name(form) << "): " << parsed.error().message;
            Server want = expected;
            want.tt_link = link;  // trimmed, prefix and payload as given
            EXPECT_EQ(*parsed, want) << link;
        }
    }
}

TEST(AccessLink, KeyedFields) {
    // Every case starts from a link naming a host and an address, then adds entries.
    const KeyedPayload base{{1, "h.example"}, {4, "192.0.2.1"}};
    // A case's extra bytes are appended to these, which works because a keyed payload is a plain
    // run of entries with no count or total length. An extra entry for the same field comes later
    // and so replaces the value from here.
    struct Case {
        const char* what;
        std::string extra;
        Parts parts;
    };
    const Case cases[] = {
        {"field 2 with a word is the username", KeyedPayload{{2, "alice"}}, {"h.example", "192.0.2.1", "alice", ""}},
        {"field 2 with IPv4", KeyedPayload{{2, "10.0.0.1"}}, {"h.example", "10.0.0.1", "", ""}},
        {"field 2 with IPv4 and port", KeyedPayload{{2, "10.0.0.1:8443"}}, {"h.example", "10.0.0.1:8443", "", ""}},
        {"field 2 with bare IPv6", KeyedPayload{{2, "2001:db8::1"}}, {"h.example", "2001:db8::1", "", ""}},
        {"field 2 with host and port",
         KeyedPayload{{2, "edge.example:443"}},
         {"h.example", "edge.example:443", "", ""}},
        {"field 2 with a short dotted quad", KeyedPayload{{2, "10.1.2"}}, {"h.example", "192.0.2.1", "10.1.2", ""}},
        {"field 2 with an address and a NUL",
         KeyedPayload{{2, std::string("10.0.0.1\0x", 10)}},
         {"h.example", "192.0.2.1", std::string("10.0.0.1\0x", 10), ""}},
        {"field 4 after field 2 wins",
         KeyedPayload{{2, "10.0.0.1"}, {4, "10.0.0.2"}},
         {"h.example", "10.0.0.2", "", ""}},
        {"fields 5 and 2 both set the username",
         KeyedPayload{{2, "bob"}, {5, "carol"}},
         {"h.example", "192.0.2.1", "carol", ""}},
        {"fields 3 and 6 both set the password",
         KeyedPayload{{6, "one"}, {3, "two"}},
         {"h.example", "192.0.2.1", "", "two"}},
        {"a later host wins", KeyedPayload{{1, "other.example"}}, {"other.example", "192.0.2.1", "", ""}},
        {"metadata",
         KeyedPayload{{7, "2030-01-01"}, {8, "sub"}, {9, "u-1"}},
         {"h.example", "192.0.2.1", "", "", {"2030-01-01", "sub", "u-1"}}},
        {"an empty value is present metadata",
         KeyedPayload{{7, "x"}, {7, ""}},
         {"h.example", "192.0.2.1", "", "", {"", std::nullopt, std::nullopt}}},
        {"an empty value clears a text", KeyedPayload{{5, "alice"}, {5, ""}}, {"h.example", "192.0.2.1", "", ""}},
        {"fields 0, 10 and beyond are skipped",
         KeyedPayload{{0, "a"}, {10, "b"}, {1000, "c"}},
         {"h.example", "192.0.2.1", "", ""}},
        // Cut to 32 bits, each of these keys would name the field after "is".
        {"field 2^29+1 is not field 1",
         KeyedPayload().field((std::uint64_t{1} << 29) + 1, "evil.example"),
         {"h.example", "192.0.2.1", "", ""}},
        {"field 2^32+1 is not field 1",
         KeyedPayload().field((std::uint64_t{1} << 32) + 1, "evil.example"),
         {"h.example", "192.0.2.1", "", ""}},
        {"field 2^37+5 is not field 5",
         KeyedPayload().key(std::uint64_t{1} << 40 | 5 << 3 | 2).length(3).raw("eve"),
         {"h.example", "192.0.2.1", "", ""}},
        {"field 2^29+8 is not field 8",
         KeyedPayload().field((std::uint64_t{1} << 29) + 8, "sub"),
         {"h.example", "192.0.2.1", "", ""}},
        // The largest field numbers a 64-bit key holds: its top bit set, in a ten-byte varint.
        {"field 2^60+1 is not field 1",
         KeyedPayload().field((std::uint64_t{1} << 60) + 1, "evil.example"),
         {"h.example", "192.0.2.1", "", ""}},
        {"ill-formed UTF-8 becomes U+FFFD",
         KeyedPayload{{5,
                       "a\xFF"
                       "b"}},
         {"h.example", "192.0.2.1",
          "a\xEF\xBF\xBD"
          "b",
          ""}},
    };
    // Two spellings in the table matter. The text with a NUL is given its length, 10, because a
    // string made from the bare literal would end at the NUL. "a\xFF" and "b" are separate
    // literals because b is a hex digit and would otherwise be read as part of the escape.
    for (const auto& c : cases) {
        const auto parsed = parse_tt_link(tt_link(base.bytes() + c.extra));
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message;
        EXPECT_EQ(parts_of(*parsed), c.parts) << c.what;
    }
}

TEST(AccessLink, KeyedHostAndAddressAloneMakeARecordWithoutCredentials) {
    // The address comes through field 2 here, whose port does not keep it from being taken as an
    // address. No entry sets a username or password, so both stay empty.
    const auto parsed = parse_tt_link(tt_link(KeyedPayload{{1, "h.example"}, {2, "192.0.2.1:443"}}));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->address, "192.0.2.1:443");
    EXPECT_FALSE(has_credentials(*parsed));
}

TEST(AccessLink, ABrokenKeyedEntryRejectsAnOtherwiseCompleteKeyedLink) {
    // On its own the prefix is a good keyed link; read as tag-length it names no host.
    const KeyedPayload good{{1, "h"}, {4, "a"}};
    // Makes sure the prefix is accepted alone, so that a rejection below can only come from the
    // tail. The fallback does not rescue it: as tag-length its bytes 0x0A and 0x22 are tags 10 and
    // 34, which are ignored.
    ASSERT_TRUE(parse_tt_link(tt_link(good)));
    struct Case {
        const char* what;
        std::string tail;
    };
    // In the case of a key past 64 bits, 0xAA carries 42, the key of field 5, and the eight 0x80
    // bytes add nothing. The tenth byte starts at bit 63, so its value 2 lands on bit 64. Dropping
    // that bit would leave a well-formed 42, followed by length 1 and "x". The length case does
    // the same with 0x81, which carries a length of 1.
    const Case cases[] = {
        {"wire type 0", KeyedPayload().key(1 << 3 | 0).raw("\x01")},
        {"wire type 5", KeyedPayload().key(1 << 3 | 5).raw("abcd")},
        {"ends inside the key", "\x80"},
        {"nothing after the key", KeyedPayload().key(5 << 3 | 2)},
        {"ends inside the length", KeyedPayload().key(5 << 3 | 2).raw("\x80")},
        {"length one past the end", KeyedPayload().key(5 << 3 | 2).length(3).raw("ab")},
        {"key of eleven bytes", std::string(10, '\xFF') + "\x01"},
        // Both would read as field 5 with a one-byte value if the bits past 64 were dropped.
        {"key past 64 bits", "\xAA" + std::string(8, '\x80') + "\x02\x01x"},
        {"length past 64 bits", KeyedPayload().key(5 << 3 | 2).raw("\x81" + std::string(8, '\x80') + "\x02x")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(tt_link(good.bytes() + c.tail)), not_recognized) << c.what;
}

TEST(AccessLink, WhenKeyedReadingFailsTheSameBytesAreReadAsTagLength) {
    struct Case {
        const char* what;
        std::string payload;
        Parts parts;
    };
    // Tag 0x0A reads as keyed field 1 and 0x22 as field 4 with the same length byte, so
    // a keyed reading gets that far before tripping over the tag 8 entry (wire type 0).
    const std::string keyed_start = TagLengthPayload{{0x0A, "keyed.example"}, {0x22, "192.0.2.99"}};
    // Names a different host and address from the keyed start. The expected result holds only
    // these, so whatever the abandoned keyed reading had gathered must not reach the record.
    const std::string rest = TagLengthPayload{{8, "sub"}, {1, "h"}, {2, "a"}};
    // A keyed length that cannot fit: tag-length reads its first byte as a length of 255,
    // so 255 bytes later the real entries follow.
    const auto oversized_length = [](std::string varint) {
        // The byte 0x0A is tag 10 to the tag-length reading, and the first varint byte, 0xFF, is
        // its length. The rest of the varint counts toward those 255 bytes: with a ten-byte
        // varint, 9 bytes remain and 246 fillers follow; with eleven bytes, 10 and 245. The
        // fillers thus end exactly where the real entries begin.
        std::string payload = KeyedPayload().key(1 << 3 | 2).raw(varint);
        payload.append(255 - varint.size() + 1, 'x');
        return payload + TagLengthPayload{{1, "h"}, {2, "a"}}.bytes();
    };
    // Field 16 has the key 130, which takes two varint bytes, 0x82 0x01. Read as tag-length, that
    // is tag 0x82 with one byte of value, and the value is field 16's own length byte, 6. The walk
    // therefore arrives exactly at the inner host and address. The username "ku" belongs to the
    // keyed reading and must not carry over.
    const std::string keyed_complete_without_record =
        KeyedPayload().field(5, "ku").field(16, TagLengthPayload{{1, "h"}, {2, "a"}});
    const Case cases[] = {
        {"starts with tag 1 (wire type 1)",
         TagLengthPayload{{1, "h"}, {2, "a"}, {5, "u"}, {6, "p"}, {7, "2030"}},
         {"h", "a", "u", "p", {"2030", std::nullopt, std::nullopt}}},
        {"wire type 0 after keyed entries",
         keyed_start + rest,
         {"h", "a", "", "", {std::nullopt, "sub", std::nullopt}}},
        {"ten-byte length of 2^64-1", oversized_length(testing::varint(UINT64_MAX)), {"h", "a", "", ""}},
        {"eleven-byte length", oversized_length(std::string(10, '\xFF') + "\x01"), {"h", "a", "", ""}},
        // Keyed reading completes (field 16 swallows the rest) but names no server.
        {"keyed without a record", keyed_complete_without_record, {"h", "a", "", ""}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_tt_link(tt_link(c.payload));
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message;
        // Compares all the parts, so a text left over from the keyed attempt fails the case even
        // when host and address are right.
        EXPECT_EQ(parts_of(*parsed), c.parts) << c.what;
    }
}

TEST(AccessLink, TagLengthLayout) {
    // Tag numbers do not mean the same as keyed field numbers: here tag 2 is the address, while
    // tags 3 and 4, password and address in the keyed layout, are ignored.
    const TagLengthPayload base{{1, "h"}, {2, "a"}};
    struct Case {
        const char* what;
        TagLengthPayload extra;
        std::optional<Parts> parts;  // nothing: not recognized
    };
    // What is left at the end decides. One lone byte cannot hold both a tag and a length and is
    // ignored, but an entry that claims 4 bytes and has 3 spoils the whole link. An empty address
    // replaces the good one from the base, so no server remains. Each of the two ill-formed bytes
    // C0 AF gives its own replacement character.
    const Case cases[] = {
        {"tags 3 and 4 are ignored", {{3, "pw"}, {4, "other"}}, Parts{"h", "a", "", ""}},
        {"a later entry wins", {{2, "b"}, {6, "p1"}, {6, "p2"}}, Parts{"h", "b", "", "p2"}},
        {"metadata", {{9, "u"}, {8, "s"}, {7, ""}}, Parts{"h", "a", "", "", {"", "s", "u"}}},
        {"unknown tags", {{0, "x"}, {10, "y"}, {255, "z"}}, Parts{"h", "a", "", ""}},
        {"ill-formed UTF-8 becomes U+FFFD", {{5, "\xC0\xAF"}}, Parts{"h", "a", "\xEF\xBF\xBD\xEF\xBF\xBD", ""}},
        {"a stray last byte is ignored", TagLengthPayload().raw("\x07"), Parts{"h", "a", "", ""}},
        {"a last entry one byte short", TagLengthPayload().entry_claiming(7, 4, "abc"), std::nullopt},
        {"an empty address", {{2, ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string link = tt_link(base.bytes() + c.extra.bytes());
        const auto parsed = parse_tt_link(link);
        // Expected parts mean the link must parse; none means it must fail with the message for
        // unrecognized payloads, not the one for bad base64.
        if (c.parts) {
            ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message;
            EXPECT_EQ(parts_of(*parsed), *c.parts) << c.what;
        } else {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error().message, not_recognized) << c.what;
        }
    }
}

TEST(AccessLink, FailsWithOneOfTwoMessages) {
    struct Case {
        std::string link;
        std::string_view message;
    };
    const Case cases[] = {
        {"tt://?", not_recognized},
        {"", not_recognized},
        {tt_link("\x01"), not_recognized},
        {tt_link("\x0A"), not_recognized},
        {tt_link(TagLengthPayload{{1, "h"}}), not_recognized},
        {tt_link(KeyedPayload{{4, "192.0.2.1"}}), not_recognized},
        {"TT://?" + base64_encode(TagLengthPayload{{1, "h"}, {2, "a"}}), not_base64},
        {"tt://?AQFo\nAgFh", not_base64},
        {"tt://?AQFoAgFh=", not_base64},
        {"tt://?\xFF", not_base64},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.link), c.message) << c.link;

    const auto parsed = parse_tt_link("not base64!");
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().causes.empty());  // the decoder's reason is kept
}

TEST(AccessMetadata, ReadsTagLengthEntriesAsFarAsTheyGo) {
    struct Case {
        const char* what;
        std::optional<std::string> link;
        AccessMetadata metadata;
    };
    // Unlike parsing a link, reading its metadata needs no host or address and puts up with a
    // cut-off last entry: the value of tag 7 survives although the entry for tag 9 claims 5 bytes
    // and has 1. A missing, undecodable or too short link gives three absent values, not an error.
    const Case cases[] = {
        {"all three", tt_link(TagLengthPayload{{1, "h"}, {7, "2030"}, {8, "s"}, {9, "u"}}), {"2030", "s", "u"}},
        {"later replaces earlier", tt_link(TagLengthPayload{{8, "s1"}, {8, "s2"}}), {std::nullopt, "s2", std::nullopt}},
        {"a truncated last entry keeps the rest",
         tt_link(TagLengthPayload{{7, "2030"}}.entry_claiming(9, 5, "u")),
         {"2030", std::nullopt, std::nullopt}},
        {"lossy text", tt_link(TagLengthPayload{{9, "\xFF"}}), {std::nullopt, std::nullopt, "\xEF\xBF\xBD"}},
        // Keyed reading completes (field 16 swallows the rest) but names no server, so the
        // link was parsed as tag-length.
        {"keyed without a record",
         tt_link(KeyedPayload().field(5, "ku").field(16, TagLengthPayload{{7, "2030"}})),
         {"2030", std::nullopt, std::nullopt}},
        {"absent", std::nullopt, {}},
        {"not base64", "tt://?%%%", {}},
        {"one byte", tt_link("\x07"), {}},
        {"surrounding space",
         "  " + tt_link(TagLengthPayload{{7, "2030"}}, Base64Form::url_safe_unpadded) + "\n",
         {"2030", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        // Only the link is set. The record's own metadata fields stay as constructed, so the
        // expected values can only come from reading the link.
        Server server;
        server.tt_link = c.link;
        EXPECT_EQ(access_metadata(server), c.metadata) << c.what;
    }
}

TEST(AccessMetadata, KeyedLinksGiveTheirOwnMetadataAndNoPartOfThePassword) {
    // Fields 7 and 8 are set and field 9 is not, so the user id must come back absent rather than
    // empty.
    const auto parsed = parse_tt_link(tt_link(KeyedPayload{{1, "h"}, {4, "a"}, {7, "2030"}, {8, "s"}}));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(access_metadata(*parsed), (AccessMetadata{"2030", "s", std::nullopt}));

    // Read as tag-length, these put the password after its first character into
    // expires_at, subscription_id and user_id in turn.
    for (const std::string password : {"#s3cret", "#s3cret!", "#s3cret!!"}) {
        // The lengths are 7, 8 and 9, one for each metadata tag. The username's 263 bytes have the
        // varint 0x87 0x02, so a tag-length walk takes 0x87 as a length of 135: the 0x02 and 134
        // bytes of the name. It then meets "x?" at 134 and again at 199, each skipping 63 bytes,
        // the second time over the password's key as well. Next comes the password's length byte,
        // taken as a tag.
        const auto drifting = parse_tt_link(testing::out_of_step_link(password));
        ASSERT_TRUE(drifting) << password << ": " << drifting.error().message;
        // Shows that the keyed reading got the whole password, '#' included. Without this, the
        // check below could pass for a link that never carried the password at all.
        ASSERT_EQ(drifting->password, password);
        EXPECT_EQ(access_metadata(*drifting), (AccessMetadata{std::string(testing::out_of_step_expires_at),
                                                              std::nullopt, std::string(testing::out_of_step_user_id)}))
            << password;
    }
}

// Keyed links found by random search, kept verbatim: host vpn.example, address
// 192.0.2.7:443, a username of 263 or 277 bytes, then password, field 7 and field 9.
// Walked as tag-length, each put all but the first character of its password into
// subscription_id.
TEST(AccessMetadata, KeyedLinksFoundLeakingThePasswordGiveOnlyTheirOwnFields) {
    // The password is stated apart from the link, so the test can first prove that the link holds
    // it and then look for it in the metadata.
    struct Case {
        const char* link;
        std::string password;
        AccessMetadata metadata;
    };
    const Case cases[] = {
        {"tt://"
         "?Cgt2cG4uZXhhbXBsZSINMTkyLjAuMi43OjQ0MyqHAkx1Tk9DYnoxS18uTnpoYzg2YllxWVNlYiNoSEdreFZfVkxLT0taTkVDNHAjWFF4"
         "Wkc0eTZHcFpVYiFVLjhLMnM5MzNBVkM0ajBhT0s2N1ppZE5rMWVIZzRvLVp0S2dFSXVwUFphQ210UlhSdWE0TFMrTWJzcUs0eCppTFlMeSU2O"
         "U"
         "NRbnBvazNzZnMyQ0pPWFdydjZHdkpXbyo3alhzWGhBLmtrTW5jT2JNYl9IWGl0Y3IwYyRpWHIhQ0dxS21mOFZ0JnNSdHNVem5KSGVuUGMhbFR"
         "Z"
         "I3BUemdwWVMyK2dGenFYd21qV0ErTiZxaCtDR1B6aWxySmpvSUdmd3J6M1Z2ZFJOUVEzMghEWkNuRldnRDobMjAzMC0wMS0wMVQwMDowMDowM"
         "F"
         "ovNHNGQkRlSi11c2VyLUVHOFQuSmxjYUtxMXh0NVVEbmdtI0otaFhZKnVoX2x3R0VHVUZLRiY=",
         "DZCnFWgD",
         {"2030-01-01T00:00:00Z/4sFBDe", std::nullopt, "user-EG8T.JlcaKq1xt5UDngm#J-hXY*uh_lwGEGUFKF&"}},
        {"tt://"
         "?Cgt2cG4uZXhhbXBsZSINMTkyLjAuMi43OjQ0MyqHAlJMZjUtJDBpVSRnMnd2czIlQzVNKipxWklOIV8wODZqUVluWWYxck00R1dycGZo"
         "NXJ0VVRrM0M3VzhCOERCSEEzbm8uRHdiNiF2JnhkI2V6OHpoZk1sWTl0blAmIWNTTEpQU2tiYlBCazkmQXErdndpR3Bjcm8zZSNOaW1BelRmb"
         "W"
         "RsTWozITNzcUM5a1ElVVhyWmhqZWgrUHgmNzhfaXo3S29kbThFaXdWRHYkc1k5TmJiT2hYcCR1Wl9HS2dMIU9DUCpOZmpIJVNzR3BWUnYjMmR"
         "B"
         "cCV6VHN4dSN0WjkxbHEjYys2LWpRbS1tLWVZSFc0bXhiVlIhM0liMEklK0ZUcExraUYtMggmUS4zOGJ1YjobMjAzMC0wMS0wMVQwMDowMDowM"
         "F"
         "ovVCF3VCRkShZ1c2VyLSsrUkNSTDhhUXZheVBlYTMh",
         "&Q.38bub",
         {"2030-01-01T00:00:00Z/T!wT$d", std::nullopt, "user-++RCRL8aQvayPea3!"}},
        {"tt://"
         "?Cgt2cG4uZXhhbXBsZSINMTkyLjAuMi43OjQ0MyqVAkpVaG5XSWhDdmJQSG9nVyFBIytfUyRmODRLS2FEVlBObThmM1hjMmdEUHVqeDh2"
         "MHJqQlRfcTgyJnBDLllqQm4hV2VaUTVlQi0tS2RIMHhhK3kuS1VQVDAyJEZ2Lmc0bm9UeTlZNlNYb0hSXzVlWGROb0lhR0cqIU9fNEohb011Z"
         "X"
         "dCOUVvSGFwdWwqMHQzS3UlRUwzLXAjKnVPKlFTYiFnZUs0ZnR2TDFRdUojaEpGNkVGQW9UdFMySHlMYiZUWk5TOTlROSQyeFg5KnFPSE55TDN"
         "N"
         "TDFBbXA2JVQlQ1pFJXgzUHRUZVEuM0hBK1hhQ2YwYW52ci0uUypYQWxBRzIkQmMhRitYbUR2X3VvLWowRHRVKlUyCDQkNFlDTC4hOh0yMDMwL"
         "T"
         "AxLTAxVDAwOjAwOjAwWi93UUR0WSQwJEoodXNlci1JWlVmMUJxLk9qRkE2anRBblJ4WlpwdGNYeXhnNFFOVjdRIw==",
         "4$4YCL.!",
         {"2030-01-01T00:00:00Z/wQDtY$0$", std::nullopt, "user-IZUf1Bq.OjFA6jtAnRxZZptcXyxg4QNV7Q#"}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_tt_link(c.link);
        ASSERT_TRUE(parsed) << c.password << ": " << parsed.error().message;
        ASSERT_EQ(parsed->password, c.password);
        const AccessMetadata metadata = access_metadata(*parsed);
        EXPECT_EQ(metadata, c.metadata) << c.password;
        // The metadata read from the link must also agree with the record parsed from it, so both
        // have to settle on the same layout.
        EXPECT_EQ(metadata, (AccessMetadata{parsed->expires_at, parsed->subscription_id, parsed->user_id}));
        // Searches for the password without its first character, because a tag-length walk uses
        // that character up as a length and would show only the rest. An absent value is searched
        // as empty text, where the remainder of a password cannot be found.
        for (const auto& value : {metadata.expires_at, metadata.subscription_id, metadata.user_id})
            EXPECT_EQ(value.value_or("").find(c.password.substr(1)), std::string::npos) << value.value_or("");
    }
}

TEST(AccessMetadata, AgreesWithTheParsedRecordForTagLengthLinks) {
    // Tag 9 stands before tag 7 on purpose: the order of entries must not matter. Tag 8 is left
    // out, so the two readings must agree on an absent value too.
    const auto parsed = parse_tt_link(tt_link(TagLengthPayload{{1, "h"}, {2, "a"}, {9, "u"}, {7, "2031"}}));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(access_metadata(*parsed), (AccessMetadata{parsed->expires_at, parsed->subscription_id, parsed->user_id}));
}

}  // namespace
}  // namespace zarn
