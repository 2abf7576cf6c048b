#include "ui/state/display_names.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/build_settings.hpp"

namespace zarn::ui {
namespace {

struct NameCase {
    ServerView server;
    std::string display_name;
    std::string code;
};

ServerView server(std::string name, std::string host, std::string address) {
    ServerView view;
    view.name = std::move(name);
    view.host = std::move(host);
    view.address = std::move(address);
    return view;
}

// The trusted endpoint's domain with its first label swapped: another host of the
// service's own domain, which must not pass for the trusted endpoint.
std::string sibling_of_trusted_domain() {
    const std::string domain(build_settings::trusted_endpoint_domain);
    const auto dot = domain.find('.');
    return "nl1" + (dot == std::string::npos ? std::string(".other") : domain.substr(dot));
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TEST(DisplayNames, NamesAndCountryCodesByTheFirstMatchingRule) {
    const std::string trusted_domain(build_settings::trusted_endpoint_domain);
    const std::string trusted_address(build_settings::trusted_endpoint_address);
    const NameCase cases[] = {
        {server("NL1", "a.example", "203.0.113.7:443"), "Netherlands 1", "NL"},
        {server("edge-nl1", "a.example", "203.0.113.7:443"), "Netherlands 1", "NL"},
        {server("Nl1 backup", "a.example", "203.0.113.7:443"), "Netherlands 1", "NL"},
        {server("NETHERLANDS 1", "a.example", "203.0.113.7:443"), "Netherlands 1", "NL"},
        {server("Amsterdam", "vpn.example.nl", "203.0.113.7:443"), "Netherlands", "FI"},
        {server("Netherlands 3", "a.example", "203.0.113.7:443"), "Netherlands 3", "NL"},
        {server("edge", "nl3.example", "203.0.113.7:443"), "Netherlands 3", "NL"},
        {server("Netherlands", "a.example", "203.0.113.7:443"), "Netherlands", "NL"},
        {server("Finland", "a.example", "203.0.113.7:443"), "Finland", "FI"},
        {server("edge", upper_ascii(trusted_domain), "203.0.113.7:443"), "Finland", "FI"},
        {server("edge", "a.example", trusted_address + ":443"), "Finland", "FI"},
        // Rule order: the trusted endpoint wins over an nl word, which still sets the code.
        {server("NL1", trusted_domain, "203.0.113.7:443"), "Finland", "NL"},
        {server("Netherlands 1 via Finland", "a.example", "203.0.113.7:443"), "Finland", "NL"},
        // The whole domain marks the endpoint, not a label it shares with other hosts.
        {server("edge", sibling_of_trusted_domain(), "203.0.113.7:443"), "Netherlands 1", "NL"},
        // The fields are joined by blanks, so a name and a host can make a marker together.
        {server("Netherlands", "1.example", "203.0.113.7:443"), "Netherlands 1", "NL"},
        {server("Helsinki-1", "a.example", "203.0.113.7:443"), "ZARN route", "FI"},
        {server("", "", ""), "ZARN route", "FI"},
    };
    for (const NameCase& c : cases) {
        const std::string label = c.server.name + " / " + c.server.host + " / " + c.server.address;
        EXPECT_EQ(display_server_name(c.server), c.display_name) << label;
        EXPECT_EQ(country_code(c.server), c.code) << label;
    }
}

TEST(DisplayNames, FromTextIgnoresCaseInAnyScript) {
    EXPECT_EQ(display_name_from_text("FINLAND"), "Finland");
    EXPECT_EQ(display_name_from_text("ÅLAND NETHERLANDS 3"), "Netherlands 3");
    // Capital dotted I lower-cases to "i" and a combining dot, so this is no "finland".
    EXPECT_EQ(display_name_from_text("F\u0130NLAND"), "ZARN route");
    EXPECT_EQ(display_name_from_text(""), "ZARN route");
}

TEST(DisplayNames, LatencyKeyIsNameBarAddress) {
    EXPECT_EQ(latency_key(server("Helsinki-1", "hel.example", "203.0.113.7:443")), "Helsinki-1|203.0.113.7:443");
    EXPECT_EQ(latency_key(server("", "hel.example", "")), "|");
}

}  // namespace
}  // namespace zarn::ui
