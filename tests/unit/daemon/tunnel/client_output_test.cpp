// What of the tunnel client's output may reach the journal and the status.

#include "daemon/tunnel/client_output.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/printable_line.hpp"
#include "core/text.hpp"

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
        // The server's password wherever it stands, and all of them.
        {"password=open sesame; again: open sesame", "password=<redacted>; again: <redacted>"},
        {"xopen sesamey", "x<redacted>y"},
        // A password shorter than six characters only as a whole word.
        {"xs3y s3 (s3) s3s", "xs3y <redacted> (<redacted>) s3s"},
        // The log's own rules as well.
        {"link tt://abc user_77 Zq9XkL2mN4pR7sT1vW", "link tt://<redacted> user_<redacted> <redacted>"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_client_line(c.line, secrets), c.shown) << c.line;
}

// However the client prints the password (split by what printing removes, escaped as a
// debug dump, JSON or a URL escapes it, inside quotes or after "="), none of it is shown.
TEST(ClientOutput, APasswordIsMaskedInEveryFormItIsPrintedIn) {
    const std::string password = "pa\"ss\\wd 4'2";
    const std::vector<std::string> secrets{password};
    const std::vector<std::string> lines{
        "auth " + password + " ok",
        "pa\"ss\x1b[0m\\wd 4'2",  // an escape sequence inside
        "pa\"s\x01s\\w\x7f"
        "d\b 4'2",                                 // SOH, DEL, BS
        "pa\"ss\xc2\x85\\wd 4'2",                  // U+0085
        "pa\"ss\xe2\x80\x8b\\wd\xe2\x80\xae 4'2",  // a zero-width space, a bidi override
        "pa\"ss\\wd\t4'2",                         // a tab for the blank
        "dump: \"pa\\\"ss\\\\wd 4'2\"",            // quotes and backslashes escaped
        "dump: 'pa\"ss\\\\wd 4\\'2'",
        "{\"password\":\"pa\\\"ss\\\\wd 4'2\"}",
        "GET /login?p=pa%22ss%5Cwd%204%272 HTTP/1.1",
        "GET /login?p=pa%22ss%5cwd%204%272 HTTP/1.1",
        "password=" + password + ";",
        "'" + password + "'",
    };
    for (const std::string& line : lines) {
        const std::string shown = redact_client_line(line, secrets);
        EXPECT_TRUE(shown.contains("<redacted>")) << line << " -> " << shown;
        for (const std::string_view part : {"pa\"ss", "ss\\wd", "pa\\\"ss", "pa%22", "wd 4"})
            EXPECT_FALSE(shown.contains(part)) << line << " -> " << shown;
    }
}

// A line past the cut: the password across it goes whole, and the first part of one that
// the cut or the read left alone goes too.
TEST(ClientOutput, NoPartOfAPasswordIsLeftAtTheCut) {
    const std::string password = "S3cretPW-long";
    const std::vector<std::string> secrets{password};
    for (const std::size_t before : {max_client_line - 3, max_client_line - 1, max_client_line - 12}) {
        const std::string shown = redact_client_line(std::string(before, 'a') + password + "bbbb", secrets);
        EXPECT_TRUE(shown.ends_with(" [cut]")) << before;
        EXPECT_FALSE(shown.contains("S3c")) << before << ": " << shown.substr(shown.size() - 40);
    }
    // What printing removes shrinks the line under the cut; the read cut it before.
    const std::string read = std::string(max_client_line_read - 4, '\x01') + password.substr(0, 4);
    const SecretMask mask(secrets);
    EXPECT_EQ(redact_client_line(read, mask, true), "<redacted> [cut]");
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
