/*
 * Checks how the catalog settings are read from environment variables. The tests hand in a lookup
 * function backed by a map, so the real environment of the process plays no part. One table covers
 * defaults, overrides and empty values; the other test feeds malformed limits to each numeric
 * variable and expects an error.
 */
#include "daemon/catalog/catalog_settings.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/build_settings.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

// The returned function owns its map, so it may outlive the argument. A variable set to "" comes
// back as an empty string and a missing one as nullopt, which lets the cases tell the two apart.
EnvironmentLookup lookup_in(Environment environment) {
    return [environment = std::move(environment)](const char* name) -> std::optional<std::string> {
        if (auto found = environment.find(name); found != environment.end()) return found->second;
        return std::nullopt;
    };
}

// Taken from the build settings, so the expected default follows whatever URL the build was given.
const std::string default_url(build_settings::catalog_url);

TEST(CatalogSettings, ResolvesUrlLimitsAndTrustStoreFromTheEnvironment) {
    struct Case {
        const char* name;
        Environment environment;
        std::string url;
        CatalogLimits limits;
        TrustStore trust;
    };
    // Limits left out of an expected value take the defaults of CatalogLimits, which the first
    // case also writes out in full.
    const Case cases[] = {
        {"nothing set: the build's URL, 10 s, 60 s, 16 MiB, the system's store",
         {},
         default_url,
         {.connect = 10'000ms, .total = 60'000ms, .max_body = 16 * 1024 * 1024},
         {}},
        {"everything set",
         {{"ZARN_CATALOG_URL", "https://127.0.0.1:8443/servers.json"},
          {"ZARN_CATALOG_CONNECT_TIMEOUT_MS", "250"},
          {"ZARN_CATALOG_TIMEOUT_MS", "1500"},
          {"ZARN_CATALOG_MAX_BYTES", "1024"},
          {"SSL_CERT_FILE", "/tmp/ca.pem"},
          {"SSL_CERT_DIR", "/tmp/certs"}},
         "https://127.0.0.1:8443/servers.json",
         {.connect = 250ms, .total = 1500ms, .max_body = 1024},
         {.file = "/tmp/ca.pem", .directory = "/tmp/certs"}},
        {"set but empty counts as not set",
         {{"ZARN_CATALOG_URL", ""},
          {"ZARN_CATALOG_CONNECT_TIMEOUT_MS", ""},
          {"ZARN_CATALOG_TIMEOUT_MS", ""},
          {"ZARN_CATALOG_MAX_BYTES", ""},
          {"SSL_CERT_FILE", ""},
          {"SSL_CERT_DIR", ""}},
         default_url,
         {},
         {}},
        {"one limit and one trust variable, the rest default",
         {{"ZARN_CATALOG_TIMEOUT_MS", "1"}, {"SSL_CERT_DIR", "/etc/ssl/certs"}},
         default_url,
         {.total = 1ms},
         {.file = std::nullopt, .directory = "/etc/ssl/certs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<CatalogSettings> settings = CatalogSettings::from_env(lookup_in(c.environment));
        // Must be fatal, because the lines below read the settings through the result.
        ASSERT_TRUE(settings) << settings.error().message;
        EXPECT_EQ(settings->url, c.url);
        EXPECT_EQ(settings->limits, c.limits);
        EXPECT_EQ(settings->trust, c.trust);
    }
}

// Signs, leading spaces and trailing letters are refused, although common number parsers accept "
// 10" or "+5". 9223372036854775808 is one more than a signed 64-bit integer can hold, and the
// twenty nines do not fit an unsigned one either.
TEST(CatalogSettings, RejectsALimitThatIsNotAWholeNumberInRange) {
    for (const char* variable :
         {"ZARN_CATALOG_CONNECT_TIMEOUT_MS", "ZARN_CATALOG_TIMEOUT_MS", "ZARN_CATALOG_MAX_BYTES"})
        for (const char* value :
             {"0", "-1", "abc", "10x", " 10", "+5", "9223372036854775808", "99999999999999999999"}) {
            SCOPED_TRACE(std::string(variable) + "=" + value);
            const Result<CatalogSettings> settings =
                CatalogSettings::from_env(lookup_in({{variable, value}, {"ZARN_CATALOG_URL", "https://127.0.0.1/"}}));
            ASSERT_FALSE(settings);
            // The error has to name both the variable and the rejected text, so that a user can
            // find the setting to change.
            EXPECT_NE(settings.error().message.find(variable), std::string::npos) << settings.error().message;
            EXPECT_NE(settings.error().message.find(value), std::string::npos) << settings.error().message;
        }
}

}  // namespace
}  // namespace zarn
