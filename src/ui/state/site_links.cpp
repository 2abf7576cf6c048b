/*
 * Builds each web address by appending a path to the base from site_url(), which is asked again on
 * every call because nothing is cached here.
 */
#include "ui/state/site_links.hpp"

#include "core/overridable_setting.hpp"
#include "ui/ui_build_settings.hpp"

namespace zarn::ui {

std::string site_url() { return overridable_setting(site_url_variable, build_settings::site_url); }

std::string site_page(std::string_view path) {
    std::string address = site_url();
    if (address.ends_with('/')) address.pop_back();
    address += path;
    return address;
}

std::string trust_page_url() { return site_page("/trust.html"); }

std::string referral_link(std::string_view code) {
    // The code goes last because site_page only appends.
    std::string link = site_page("/buy?ref=");
    link += code;
    return link;
}

}  // namespace zarn::ui
