#pragma once
// The website's pages the GUI points to, all built from one base address.

#include <string>
#include <string_view>

namespace zarn::ui {

inline constexpr const char* site_url_variable = "ZARN_SITE_URL";

// ZARN_SITE_URL when set and not empty, else the address this build was made with.
std::string site_url();

// The base address followed by `path`; a base ending in "/" loses that one slash, so a
// packager's "https://host/" does not give "https://host//path".
std::string site_page(std::string_view path);

// The trust page: "<site>/trust.html".
std::string trust_page_url();

// "<site>/buy?ref=" and the code as it stands (no escaping: the code is ours).
std::string referral_link(std::string_view code);

}  // namespace zarn::ui
