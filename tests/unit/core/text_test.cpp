/*
 * Checks the UTF-8 helpers: validation, replacement of broken bytes by U+FFFD, trimming of Unicode
 * white space, and the printable form of a file path. The inputs are written as raw bytes so that
 * ill-formed sequences can be expressed.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(Utf8, ValidityAndLossyConversion) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // The number of replacement marks depends on where decoding fails. C0 can never start a
    // character, so C0 and AF each get one, while E2 82 is a correct beginning cut short and gets
    // a single mark for both bytes.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x94\x92", true, "caf\xC3\xA9 \xF0\x9F\x94\x92"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two broken bytes
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"x\xE2\x82", false, "x\xEF\xBF\xBD"},                            // truncated at the end
        {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Utf8, TrimRemovesUnicodeSpaceAtBothEnds) {
    EXPECT_EQ(trim_unicode_space("  {\"type\":\"status\"}\r\n"), "{\"type\":\"status\"}");
    EXPECT_EQ(trim_unicode_space("\t\xC2\xA0x y\xE3\x80\x80\xE2\x80\xA8"), "x y");  // NBSP, ideographic space, LS
    EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");  // a letter whose last byte is a continuation byte
    EXPECT_EQ(trim_unicode_space(" \n\r\t"), "");
    EXPECT_EQ(trim_unicode_space(""), "");
}

TEST(Utf8, DisplayPathReplacesBrokenBytes) {
    EXPECT_EQ(display_path(std::filesystem::path("/tmp/a\xFFz")), "/tmp/a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace zarn
