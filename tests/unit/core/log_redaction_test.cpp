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
        // The prefixes alone are enough, but only as prefixes and only in that case.
        {"tt://", "tt://<redacted>"},
        {"user", "user"},
        {"user_", "user_<redacted>"},
        {"TT://x User_x see:tt://x", "TT://x User_x see:tt://x"},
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
