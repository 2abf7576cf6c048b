#include "ui/state/display_names.hpp"

#include <array>

#include "core/build_settings.hpp"
#include "core/unicode_case.hpp"

namespace zarn::ui {
namespace {

// The suite's own verified endpoint in Finland, by its whole DNS name and its address:
// a single label such as the service's name would also mark its other countries' hosts.
// A marker left blank at build time marks nothing (an empty text is in every text).
bool names_trusted_endpoint(std::string_view lower) {
    static const std::array<std::string, 2> markers{to_lower_full(build_settings::trusted_endpoint_domain),
                                                    to_lower_full(build_settings::trusted_endpoint_address)};
    for (const std::string& marker : markers)
        if (!marker.empty() && lower.find(marker) != std::string_view::npos) return true;
    return false;
}

std::string joined(const ServerView& server) { return server.name + ' ' + server.host + ' ' + server.address; }

}  // namespace

std::string display_name_from_text(std::string_view text) {
    const std::string lower = to_lower_full(text);
    const auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
    // The order matters: "netherlands 1" also contains "netherlands", and the trusted
    // endpoint wins whatever else its name says.
    if (has("finland") || names_trusted_endpoint(lower)) return "Finland";
    if (has("netherlands 1") || has("nl1")) return "Netherlands 1";
    if (has("netherlands 3") || has("nl3")) return "Netherlands 3";
    if (has("netherlands") || has(".nl")) return "Netherlands";
    return "ZARN route";
}

std::string display_server_name(const ServerView& server) { return display_name_from_text(joined(server)); }

std::string country_code(const ServerView& server) {
    const std::string lower = to_lower_full(joined(server));
    for (const std::string_view word : {"netherlands", "nl1", "nl3"})
        if (lower.find(word) != std::string::npos) return "NL";
    return "FI";
}

std::string latency_key(const ServerView& server) { return server.name + '|' + server.address; }

}  // namespace zarn::ui
