#include "ui/state/expiry.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace zarn::ui {
namespace {

struct Date {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
};

// Whether byte `i` of `text` starts a character (the end counts as one): slicing there
// never cuts a multi-byte character.
bool starts_character(std::string_view text, std::size_t i) {
    return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// ASCII digits after at most one sign, as the standard integer parsers read them; an
// unsigned field takes "+" only.
std::optional<std::int64_t> parse_decimal(std::string_view field, bool allow_minus) {
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || (allow_minus && field.front() == '-'))) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Year, month and day by byte position: 0-3, 5-6 and 8-9, whatever stands at 4 and 7.
std::optional<Date> parse_date(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    for (const std::size_t boundary : {4u, 5u, 7u, 8u})
        if (!starts_character(text, boundary)) return std::nullopt;
    if (text.size() > 10 && !starts_character(text, 10)) return std::nullopt;
    const auto year = parse_decimal(text.substr(0, 4), true);
    const auto month = parse_decimal(text.substr(5, 2), false);
    const auto day = parse_decimal(text.substr(8, 2), false);
    if (!year || !month || !day) return std::nullopt;
    return Date{static_cast<std::int32_t>(*year), static_cast<std::uint32_t>(*month), static_cast<std::uint32_t>(*day)};
}

// The date, with the hour and minute when a time follows it ("2026-03-01 08:30 UTC").
std::string shown_date(std::string_view text) {
    const std::size_t length = text.size();
    const std::string_view date = length > 10 && starts_character(text, 10) ? text.substr(0, 10) : text;
    if (length >= 16 && starts_character(text, 11) && starts_character(text, 16))
        return fmt::format("{} {} UTC", date, text.substr(11, 5));
    return std::string(date);
}

}  // namespace

std::optional<std::int32_t> days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // The era-based conversion, with years starting in March so that the leap day ends
    // them. Worked in 64 bits: a year near the ends of the 32-bit range would overflow
    // on the way, and a day number that does not fit in 32 bits is none.
    const std::int64_t y = std::int64_t{year} - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t m = month;
    const std::int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + std::int64_t{day} - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const std::int64_t days = era * 146097 + day_of_era - 719468;
    if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(days);
}

std::string expiration_text(const std::optional<std::string>& expires_at, std::uint64_t now) {
    if (!expires_at) return "VPN access expiration: not available";
    const std::string shown = shown_date(*expires_at);
    const std::optional<Date> date = parse_date(*expires_at);
    const std::optional<std::int32_t> day_number =
        date ? days_from_civil(date->year, date->month, date->day) : std::nullopt;
    if (!day_number) return "VPN access expires " + shown;
    const std::int64_t left = std::int64_t{*day_number} - static_cast<std::int64_t>(now / 86400);
    if (left < 0) return fmt::format("VPN access expired {} ({} days ago)", shown, -left);
    return fmt::format("VPN access expires {} ({} days left)", shown, left);
}

}  // namespace zarn::ui
