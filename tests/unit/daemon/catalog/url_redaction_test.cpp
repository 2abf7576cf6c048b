#include "daemon/catalog/url_redaction.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(UrlRedaction, HidesThePasswordAndNothingElse) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://alice:s3cret@catalog.example/api/servers.json", "https://alice:***@catalog.example/api/servers.json"},
        {"https://alice:s3cret@catalog.example:8443", "https://alice:***@catalog.example:8443"},
        {"https://alice:s3cret@catalog.example?x=1#top", "https://alice:***@catalog.example?x=1#top"},
        {"HTTPS://alice:s3cret@catalog.example/", "HTTPS://alice:***@catalog.example/"},
        // Nothing to hide.
        {"https://catalog.example/api/servers.json", "https://catalog.example/api/servers.json"},
        {"https://alice@catalog.example/", "https://alice@catalog.example/"},
        {"", ""},
        // Empty parts: the mask does not tell an empty password from another.
        {"https://alice:@catalog.example/", "https://alice:***@catalog.example/"},
        {"https://:s3cret@catalog.example/", "https://:***@catalog.example/"},
        // An '@' or ':' after the host belongs to the path, query or fragment.
        {"https://catalog.example/a:b@c", "https://catalog.example/a:b@c"},
        {"https://catalog.example?next=a:b@c", "https://catalog.example?next=a:b@c"},
        {"https://catalog.example#a:b@c", "https://catalog.example#a:b@c"},
        {"https://alice:s3cret@catalog.example/a:b@c?d:e@f", "https://alice:***@catalog.example/a:b@c?d:e@f"},
        // An unescaped '@' or ':' inside the password is hidden with it.
        {"https://alice:s3@cr:et@catalog.example/", "https://alice:***@catalog.example/"},
        // A colon written %3A separates the password as well, in either case.
        {"https://alice%3As3cret@catalog.example/", "https://alice%3A***@catalog.example/"},
        {"https://alice%3as3cret@catalog.example/", "https://alice%3a***@catalog.example/"},
        {"https://alice:s3%3Acret@catalog.example/", "https://alice:***@catalog.example/"},
        {"https://al%40ice:s3cret@catalog.example/", "https://al%40ice:***@catalog.example/"},
        // IPv6 hosts: their colons are not a password.
        {"https://[::1]:8443/servers.json", "https://[::1]:8443/servers.json"},
        {"https://alice@[::1]:8443/servers.json", "https://alice@[::1]:8443/servers.json"},
        {"https://alice:s3cret@[::1]:8443/servers.json", "https://alice:***@[::1]:8443/servers.json"},
        // No scheme: the address starts with the authority.
        {"alice:s3cret@catalog.example/servers.json", "alice:***@catalog.example/servers.json"},
        {"//alice:s3cret@catalog.example/", "//alice:***@catalog.example/"},
        {"catalog.example:8443/servers.json", "catalog.example:8443/servers.json"},
        {"catalog.example/go?to=https://a:b@c", "catalog.example/go?to=https://a:b@c"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_url_password(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace zarn
