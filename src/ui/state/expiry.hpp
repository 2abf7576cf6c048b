#pragma once
// The "VPN access expires …" line for a server's expires_at text.

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::ui {

// Days from 1970-01-01 to the date (proleptic Gregorian, 32-bit), or none unless the
// month is 1 to 12 and the day 1 to 31 (the month's length is not checked).
std::optional<std::int32_t> days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);

// The expiry line for `expires_at` (none: "VPN access expiration: not available"), with
// the days left or gone counted from `now` (Unix seconds).
std::string expiration_text(const std::optional<std::string>& expires_at, std::uint64_t now);

}  // namespace zarn::ui
