#include "ui/state/expiry.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

struct CivilCase {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
    std::optional<std::int32_t> expected;
};

TEST(DaysFromCivil, CountsFromTheEpochAndRefusesImpossibleMonthsAndDays) {
    const CivilCase cases[] = {
        {1970, 1, 1, 0},
        {2000, 3, 1, 11017},
        {1969, 12, 31, -1},
        {2000, 2, 29, 11016},  // a leap day of a century divisible by 400
        {2026, 2, 31, 20515},  // the month's length is not checked: 3 March
        {2026, 3, 3, 20515},
        {0, 1, 1, -719528},
        {-1, 12, 31, -719529},  // negative years, across the era boundary
        {-400, 3, 1, -865565},
        {2026, 0, 1, std::nullopt},
        {2026, 13, 1, std::nullopt},
        {2026, 1, 0, std::nullopt},
        {2026, 1, 32, std::nullopt},
        {INT32_MAX, 12, 31, std::nullopt},  // the day number would not fit in 32 bits
        {INT32_MIN, 1, 1, std::nullopt},
    };
    for (const CivilCase& c : cases)
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.expected) << c.year << '-' << c.month << '-' << c.day;
}

// 2026-05-01 10:00:00 UTC: day 20574; 2026-05-10 is day 20583.
constexpr std::uint64_t may_first = 20574ull * 86400 + 10 * 3600;

struct ExpiryCase {
    std::optional<std::string> expires_at;
    std::uint64_t now;
    std::string expected;
};

TEST(Expiry, TextForDatesTimesAndFreeText) {
    const ExpiryCase cases[] = {
        {std::nullopt, may_first, "VPN access expiration: not available"},
        {"2026-05-10", may_first, "VPN access expires 2026-05-10 (9 days left)"},
        // The last second of the day itself still counts as 0 days left.
        {"2026-05-10", 20583ull * 86400 + 86399, "VPN access expires 2026-05-10 (0 days left)"},
        {"2026-05-10", 20585ull * 86400, "VPN access expired 2026-05-10 (2 days ago)"},
        {"2026-05-10T12:00:00Z", may_first, "VPN access expires 2026-05-10 12:00 UTC (9 days left)"},
        {"2026-05-10T12:00", may_first, "VPN access expires 2026-05-10 12:00 UTC (9 days left)"},
        {"2026-05-10T12:0", may_first, "VPN access expires 2026-05-10 (9 days left)"},
        {"soon", may_first, "VPN access expires soon"},
        {"2026-13-01", may_first, "VPN access expires 2026-13-01"},
        {"2026-02-31", may_first, "VPN access expired 2026-02-31 (59 days ago)"},
        {"2026-05-1x", may_first, "VPN access expires 2026-05-1x"},
        {"", may_first, "VPN access expires "},
        // Separators may be any character.
        {"2026/05/10", may_first, "VPN access expires 2026/05/10 (9 days left)"},
        {"2026x05y10", may_first, "VPN access expires 2026x05y10 (9 days left)"},
        // Fields are read as signed or unsigned decimals, one sign at most.
        {"+026-05-10", may_first, "VPN access expired +026-05-10 (730476 days ago)"},
        {"-001-12-31", may_first, "VPN access expired -001-12-31 (740103 days ago)"},
        {"2026-+5-+9", may_first, "VPN access expires 2026-+5-+9 (8 days left)"},
        {"2026--5-10", may_first, "VPN access expires 2026--5-10"},
        {"+-26-05-10", may_first, "VPN access expires +-26-05-10"},
        {" 026-05-10", may_first, "VPN access expires  026-05-10"},
        {"2026-05-10", 0, "VPN access expires 2026-05-10 (20583 days left)"},
    };
    for (const ExpiryCase& c : cases)
        EXPECT_EQ(expiration_text(c.expires_at, c.now), c.expected) << c.expires_at.value_or("(absent)");
}

// "é" is two bytes (C3 A9): wherever it straddles a field edge, nothing is read across it.
TEST(Expiry, MultiByteCharactersAtTheBoundaries) {
    const ExpiryCase cases[] = {
        // Bytes 9-10: byte 10 is inside "é", so the date part is the whole text, and
        // the day field holds a non-digit.
        {"2026-05-1é", may_first, "VPN access expires 2026-05-1é"},
        // Byte 10 starts "é": the first ten bytes are a date; byte 11 is inside it, so no time.
        {"2026-05-10é2:00Z", may_first, "VPN access expires 2026-05-10 (9 days left)"},
        // The five time bytes are whole characters.
        {"2026-05-10T1é:0Z", may_first, "VPN access expires 2026-05-10 1é:0 UTC (9 days left)"},
        // Byte 16 is inside "é": the time would be cut, so only the date shows.
        {"2026-05-10T12:0é", may_first, "VPN access expires 2026-05-10 (9 days left)"},
        // Bytes 4-5 and 7-8: positions 5 and 8 fall inside a character, the parse fails.
        {"2026é05-10", may_first, "VPN access expires 2026é05-1"},
        {"2026-05é10", may_first, "VPN access expires 2026-05é1"},
        // A three-byte separator (U+2010) moves the fields off their positions.
        {"2026\u201005-10", may_first, "VPN access expires 2026\u201005-"},
    };
    for (const ExpiryCase& c : cases) EXPECT_EQ(expiration_text(c.expires_at, c.now), c.expected) << *c.expires_at;
}

}  // namespace
}  // namespace zarn::ui
