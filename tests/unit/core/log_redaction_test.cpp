#include "core/log_redaction.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(LogRedaction, ReplacesSecretWordsAndJoinsWordsWithSingleBlanks) {
    struct Case {
        std::string line;
        std::string shown;
    };
    const Case cases[] = {
        // Link, 20-byte token and user id among plain words.
        {"import tt://AbCdEf ABCDEFGHIJ0123456789 user_42 done",
         "import tt://<redacted> <redacted> user_<redacted> done"},
        // The prefixes alone are enough.
        {"tt://", "tt://<redacted>"},
        {"user", "user"},
        {"user_", "user_<redacted>"},
        // Inside a word: after "=", ":" or a quote, the scheme in any case; what follows the
        // secret stays. A user id's prefix is case-sensitive ("USER_NOT_FOUND" is a code).
        {"TT://x User_x see:tt://x USER_NOT_FOUND", "TT://<redacted> User_x see:tt://<redacted> USER_NOT_FOUND"},
        {"link=tt://?AbC-_x== 'tt://?q', (Tt://y);", "link=tt://<redacted> 'tt://<redacted>', (Tt://<redacted>);"},
        {"id=user_8f3a91, {\"user_id\":\"user_1.2\"}", "id=user_<redacted>, {\"user_<redacted>\":\"user_<redacted>\"}"},
        {"token=AbCdEf0123456789XyZw&x=1", "token=<redacted>&x=1"},
        {"{\"token\":\"AbCdEf0123456789XyZw\"}", "{\"token\":\"<redacted>\"}"},
        {"auth=Bearer:eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln", "auth=Bearer:<redacted>"},
        {"eyJhbGciOiJIUzI1NiJ9.eyJ.x", "<redacted>"},
        // Only where no letter or digit comes just before: other schemes and plain words stay.
        {"mqtt://broker:1883 pre-user_x superuser_x", "mqtt://broker:1883 pre-user_<redacted> superuser_x"},
        {"path=/a/vpn1.Example0123456.net/b", "path=/a/vpn1.Example0123456.net/b"},
        // Tokens: 18 bytes or more, letters, digits, "-" and "_", with a digit and a capital.
        {"Abcdefghijklmnop-1", "<redacted>"},
        {"Abcdefghijklmnop1", "Abcdefghijklmnop1"},              // 17 bytes
        {"abcdefghij0123456789", "abcdefghij0123456789"},        // no capital
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},        // no digit
        {"vpn1.Example0123456.net", "vpn1.Example0123456.net"},  // a "." is no token byte
        {"ABCDEFGHIJ\xC3\xA9"
         "0123456789",
         "ABCDEFGHIJ\xC3\xA9"
         "0123456789"},  // nor is a non-ASCII letter
        // White space: runs collapse, ends go, Unicode white space splits too.
        {"a\tb  c", "a b c"},
        {"  a \r\n", "a"},
        {"", ""},
        {" \t\xE3\x80\x80 ", ""},
        {"a\xE3\x80\x80tt://x\xC2\xA0"
         "b",
         "a tt://<redacted> b"},  // U+3000 and U+00A0
        {"\xE3\x80\x80"
         "ABCDEFGHIJ0123456789\xE2\x80\xA8",
         "<redacted>"},  // U+2028 after it
    };
    for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace zarn
