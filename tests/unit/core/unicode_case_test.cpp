#include "core/unicode_case.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Expected values are Python's str.lower() of the same text, as printed by
// `scripts/gen_unicode_case --samples` (ill-formed input aside, which Python cannot hold).
TEST(UnicodeCase, LowerCasesEveryCharacterByItsFullMapping) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"", ""},
        {"Zarn-VPN.Example.COM", "zarn-vpn.example.com"},
        {"\xC3\x89"
         "COLE",
         "\xC3\xA9"
         "cole"},  // ÉCOLE
        {"\xC4\x80\xC4\x81\xC3\x97\xC3\x9E",
         "\xC4\x81\xC4\x81\xC3\x97\xC3\xBE"},  // Āā×Þ: every other code point, a gap
        {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",
         "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},                      // МОСКВА
        {"\xC4\xB0STANBUL", "i\xCC\x87stanbul"},                                   // İ becomes i + combining dot above
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // capital sharp s
        {"\xE2\x84\xA6", "\xCF\x89"},                                              // ohm sign to omega
        {"\xE2\x84\xAA", "k"},                                                     // kelvin sign to ASCII k
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret, four bytes
        {"\xF0\x9E\xA4\xA1\xF4\x8F\xBF\xBF", "\xF0\x9E\xA5\x83\xF4\x8F\xBF\xBF"},  // last mapped letter, U+10FFFF
        {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},                  // 東京 has no case
        {"A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},  // ill-formed byte
        {"\xC0\xAF"
         "X",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "x"},  // overlong: two broken bytes
        {std::string("N\0M", 3), std::string("n\0m", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
}

// Capital sigma becomes ς at the end of a word and σ elsewhere; case-ignorable characters
// (the full stop, combining marks) are looked through on both sides.
TEST(UnicodeCase, CapitalSigmaIsFinalOnlyAfterACasedCharacterAndBeforeNone) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
        {"\xCE\xA3", "\xCF\x83"},                                                  // Σ alone -> σ
        {"\xCE\xA3"
         "A",
         "\xCF\x83"
         "a"},                                                       // ΣA -> σa
        {"-\xCE\xA3", "-\xCF\x83"},                                  // nothing cased before
        {"A\xCE\xA3", "a\xCF\x82"},                                  // any cased letter counts, not only Greek
        {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                  // ΑΣ. -> ας.
        {"\xCE\x91\xCE\xA3-", "\xCE\xB1\xCF\x82-"},                  // ΑΣ- -> ας-
        {"\xCE\x91\xCE\xA3.\xCE\x92", "\xCE\xB1\xCF\x83.\xCE\xB2"},  // ΑΣ.Β: "." looked through to Β
        {"\xCE\x91.\xCE\xA3", "\xCE\xB1.\xCF\x82"},                  // Α.Σ: "." looked through to Α
        {"\xCE\x91\xCD\x85\xCE\xA3", "\xCE\xB1\xCD\x85\xCF\x82"},    // Α, combining ypogegrammeni, Σ
        // U+0345 is cased as well as case-ignorable; like Python we look through it all the same.
        {"-\xCD\x85\xCE\xA3", "-\xCD\x85\xCF\x83"},
        {"\xCE\x91\xCE\xA3\xCD\x85", "\xCE\xB1\xCF\x82\xCD\x85"},
        {"\xCE\xA3\xCE\xA3\xCE\xA3 \xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83\xCF\x82 \xCF\x83\xCF\x82"},  // ΣΣΣ ΣΣ -> σσς σς
        {"\xCE\x91\xCE\xA3\xFF", "\xCE\xB1\xCF\x82\xEF\xBF\xBD"},  // U+FFFD after it is not cased
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace zarn
