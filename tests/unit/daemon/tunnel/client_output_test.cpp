// What of the tunnel client's output may reach the journal and the status.

#include "daemon/tunnel/client_output.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ClientOutput, LinesArePrintableAndTheirSecretsMasked) {
    struct Case {
        std::string line;
        std::string shown;
    };
    const std::vector<std::string> secrets{"open sesame", "s3"};
    const std::vector<Case> cases{
        {"plain words stay", "plain words stay"},
        // Colours and controls go; a tab is a blank; a carriage return cannot rewrite the line.
        {"\x1b[1;31mERROR\x1b[0m\tbad\rforged\x07", "ERROR bad forged"},
        {"a C1 control\xc2\x85here", "a C1 controlhere"},
        {"broken \xff utf-8", "broken \xef\xbf\xbd utf-8"},
        // The server's password wherever it stands, even inside a word, and all of them.
        {"password=open sesame; again: open sesame", "password=<redacted>; again: <redacted>"},
        {"xs3y s3", "x<redacted>y <redacted>"},
        // The log's own rules as well.
        {"link tt://abc user_77 Zq9XkL2mN4pR7sT1vW", "link tt://<redacted> user_<redacted> <redacted>"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_client_line(c.line, secrets), c.shown) << c.line;
}

TEST(ClientOutput, ErrorLinesAreTheOnesThatSaySo) {
    for (const char* line : {"ERROR: bad credentials", "fatal: certificate verify failed", "Handshake FAILED",
                             "thread panicked", "tls error"})
        EXPECT_TRUE(reports_error(line)) << line;
    for (const char* line : {"connected", "route added", "", "shutting down"})
        EXPECT_FALSE(reports_error(line)) << line;
}

}  // namespace
}  // namespace zarn
