/*
 * Builds the tunnel check settings from variables read through the caller's lookup. A bad value
 * never fails the call: the default stays, and an unusable address is also noted in `refused`.
 */
#include "daemon/tunnel/check_settings.hpp"

#include <system_error>

#include <fmt/format.h>

namespace zarn {

TunnelCheckSettings TunnelCheckSettings::from(const EnvironmentLookup& lookup) {
    TunnelCheckSettings settings;
    if (const std::optional<std::string> text = lookup("ZARN_TUNNEL_CHECK_ADDRESS"); text && !text->empty()) {
        std::error_code error;
        const asio::ip::address address = asio::ip::make_address(*text, error);
        if (error) {
            settings.refused.push_back(
                fmt::format("ZARN_TUNNEL_CHECK_ADDRESS \"{}\" is not an IP address; the probe asks resolved", *text));
        } else {
            settings.probe_address = address;
        }
    }
    // Compared exactly: "OFF", "0" or an empty value leaves the checks on.
    if (const std::optional<std::string> text = lookup("ZARN_TUNNEL_CHECK"); text && *text == "off")
        settings.enabled = false;
    return settings;
}

}  // namespace zarn
