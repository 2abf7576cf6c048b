/*
 * Checks that decode_base64_any_form reads base64 in each form that all_base64_forms lists and
 * refuses text that is not an exact encoding. The first two tests take their input from the test
 * encoder base64_encode, which is itself pinned to literal vectors. The last two feed hand-written
 * text, so rejections and the reported error do not depend on that encoder.
 */
#include "core/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/link_builder.hpp"

namespace zarn {
namespace {

using testing::all_base64_forms;
using testing::base64_encode;
using testing::form_name;

TEST(Base64AnyForm, KnownVectorsInEveryForm) {
    struct Case {
        // A std::string, because the last case holds a NUL byte and needs its length given.
        std::string bytes;
        const char* standard_padded;
    };
    // Lengths 0 to 6 meet each padding case: 1 byte over a group of three gives "==", 2 bytes give
    // "=". The bytes FB FF BF split into the 6-bit values 62 63 62 63, the two symbols in which
    // the standard and URL-safe alphabets differ.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard_padded);  // anchors the test encoder
        for (const auto form : all_base64_forms) {
            const std::string text = base64_encode(c.bytes, form);
            const auto decoded = decode_base64_any_form(text);
            ASSERT_TRUE(decoded) << text << " (" << form_name(form) << "): " << decoded.error().message;
            EXPECT_EQ(*decoded, c.bytes) << text;
        }
    }
}

TEST(Base64AnyForm, EveryByteValueAndLengthRoundTrips) {
    std::string bytes;
    // Counts down from 255 so that even short prefixes hold high bytes: FF FE already starts with
    // two symbols of value 63.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
    // The bound is inclusive, which covers both the empty string and all 256 bytes.
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::string part = bytes.substr(0, length);
        for (const auto form : all_base64_forms) {
            const auto decoded = decode_base64_any_form(base64_encode(part, form));
            ASSERT_TRUE(decoded) << form_name(form) << " length " << part.size();
            EXPECT_EQ(*decoded, part) << form_name(form) << " length " << part.size();
        }
    }
}

TEST(Base64AnyForm, OnlyCanonicalTextIsAccepted) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // Spare bits worked out: "Yg" ends in g = 32 = 100000, whose low four bits are zero, while the
    // h in "Yh" is 33 = 100001 and is refused. With two bytes in the last group two bits are
    // spare: 8 = 111100 passes, 9 = 111101 does not.
    const Case cases[] = {
        {"Zm9vYg", "foob"},  // padding left out entirely
        {"Zm9vYmE", "fooba"},        {"Zm8", "fo"},
        {"-_-_", "\xFB\xFF\xBF"},    {"-_8", "\xFB\xFF"},
        {"Zm9vYg=", std::nullopt},    // one pad where two are needed
        {"Zm9vYg===", std::nullopt},  // one pad too many
        {"Zm9vYmE==", std::nullopt}, {"Zg=", std::nullopt},
        {"A===", std::nullopt},      {"====", std::nullopt},
        {"=", std::nullopt},         {"Zm9vYh==", std::nullopt},  // spare bits set
        {"Zm9vYh", std::nullopt},    {"Zm9=", std::nullopt},
        {"Zm9", std::nullopt},       {"Zm=9v", std::nullopt},  // "=" in the middle
        {"Zg==Zg==", std::nullopt},  {"Zm9v=", std::nullopt},
        {"Z", std::nullopt},                                  // a lone symbol in the last group
        {"Zm9vY", std::nullopt},     {"+_8=", std::nullopt},  // both alphabets at once
        {"Zm9v*", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_base64_any_form(c.text);
        if (c.bytes) {
            ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        } else {
            EXPECT_FALSE(decoded) << c.text;
        }
    }
    // Kept out of the table because a const char* would end at the NUL. The explicit length 5
    // makes that byte part of the text.
    EXPECT_FALSE(decode_base64_any_form(std::string("Zm9v\0", 5)));
}

TEST(Base64AnyForm, ReportsTheLastVariantsError) {
    // Standard base64 stops at the "-" (offset 3), URL-safe at the "+" (offset 1); the
    // unpadded URL-safe attempt runs last, so its complaint is the one reported.
    const auto decoded = decode_base64_any_form("a+b-");
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message.find("offset 1"), std::string::npos) << decoded.error().message;
}

}  // namespace
}  // namespace zarn
