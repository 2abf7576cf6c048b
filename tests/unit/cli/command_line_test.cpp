/*
 * Pins down how the words typed after zarnctl become either a request to send or an exit status
 * that ends the run. The cases are tables of words run through one helper, which supplies the
 * program name. A parse that may go on has no exit status, and only then are its arguments worth
 * reading; usage errors give 2, and help or version gives 0. Nothing is sent anywhere: the tests
 * stop at the parsed result.
 */
#include "cli/command_line.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace zarn::cli {
namespace {

// Puts the program name in front, since argv[0] is not one of the words under test. The vector is
// a copy, so the caller's case table stays as written.
Parsed parse(std::vector<const char*> words) {
    words.insert(words.begin(), "zarnctl");
    return parse_command_line(static_cast<int>(words.size()), words.data());
}

TEST(ZarnctlCommandLine, SubcommandsMapToRequests) {
    // What a plain `connect` must ask for: smart routing is on without its flag, so giving
    // `--smart-routing` has to produce an equal request.
    const ConnectOptions defaults{.anti_dpi = false, .smart_routing = true, .protocol = std::nullopt};
    struct Case {
        std::vector<const char*> words;
        IpcRequest request;
    };
    // Links pass through with their blanks, so trimming is not the command line's job. An index is
    // decimal even with a leading zero: "010" is 10, not octal 8. 18446744073709551615 is 2^64-1,
    // the largest index that fits.
    const Case cases[] = {
        {{"status"}, request::Status{}},
        {{"import", "tt://abc"}, request::Import{.link = "tt://abc"}},
        {{"import", "  tt://untrimmed "}, request::Import{.link = "  tt://untrimmed "}},
        {{"sync"}, request::SyncCatalog{}},
        {{"servers"}, request::Servers{}},
        {{"select", "0"}, request::SelectServer{.index = 0}},
        {{"select", "010"}, request::SelectServer{.index = 10}},
        {{"select", "18446744073709551615"}, request::SelectServer{.index = 18446744073709551615u}},
        {{"disconnect"}, request::Disconnect{}},
        {{"diagnostics"}, request::Diagnostics{}},
        {{"connect"}, request::Connect{ConnectMode::fastest, defaults}},
        {{"connect", "--smart-routing"}, request::Connect{ConnectMode::fastest, defaults}},
        {{"connect", "--mode", "manual", "--anti-dpi", "--protocol", "QUIC"},
         request::Connect{ConnectMode::manual, {.anti_dpi = true, .smart_routing = true, .protocol = "QUIC"}}},
        {{"connect", "--mode=stable"}, request::Connect{ConnectMode::stable, defaults}},
        {{"connect", "--kill-switch"},
         request::Connect{
             ConnectMode::fastest,
             {.anti_dpi = false, .smart_routing = true, .protocol = {}, .kill_switch = true, .reconnect = false}}},
        {{"connect", "--reconnect", "--kill-switch", "--mode", "secure"},
         request::Connect{
             ConnectMode::secure,
             {.anti_dpi = false, .smart_routing = true, .protocol = {}, .kill_switch = true, .reconnect = true}}},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.words);
        // Stops here when the parse ended the run, because the request compared next would then
        // mean nothing.
        ASSERT_FALSE(parsed.exit_status) << c.words[0];
        EXPECT_EQ(parsed.args.request, c.request) << encode_request(parsed.args.request);
    }
}

TEST(ZarnctlCommandLine, GlobalOptionsComeBeforeTheSubcommand) {
    const Parsed before = parse({"--state-dir", "/s", "--socket", "/x.sock", "status"});
    ASSERT_FALSE(before.exit_status);
    EXPECT_EQ(before.args.state_dir, std::filesystem::path("/s"));
    EXPECT_EQ(before.args.socket, std::filesystem::path("/x.sock"));

    // The same option that is accepted before the subcommand is a usage error after it.
    EXPECT_EQ(parse({"status", "--socket", "/x.sock"}).exit_status, 2);
}

TEST(ZarnctlCommandLine, UsageErrorsAndHelpEndTheRun) {
    struct Case {
        std::vector<const char*> words;
        int status;
    };
    // The limits are tried from both sides. 18446744073709551616 is 2^64, one more than the
    // largest index accepted above, and 86400.5 is half a second past a day, while 86400 itself
    // passes. A path word that starts with a dash counts as an option and is refused; "./-x.sock"
    // names the same file and is accepted. "Manual" shows that mode names are case-sensitive, and
    // "--kill-switch=maybe" that a flag does not take just any value.
    const Case cases[] = {
        {{}, 2},
        {{"bogus"}, 2},
        {{"--nope", "status"}, 2},
        {{"import"}, 2},
        {{"connect", "--mode", "Manual"}, 2},
        {{"connect", "--mode", "quickest"}, 2},
        {{"connect", "--kill-switch=maybe"}, 2},
        {{"status", "extra"}, 2},
        // select: an index of decimal digits that fits 64 bits, nothing else
        {{"select"}, 2},
        {{"select", "one"}, 2},
        {{"select", ""}, 2},
        {{"select", "-1"}, 2},
        {{"select", "+1"}, 2},
        {{"select", "0x10"}, 2},
        {{"select", "1.5"}, 2},
        {{"select", " 1"}, 2},
        {{"select", "18446744073709551616"}, 2},
        // a path option never takes an empty value, nor the next word in its place
        {{"--socket=", "status"}, 2},
        {{"--state-dir=", "--socket", "/x.sock", "status"}, 2},
        {{"--socket", "", "status"}, 2},
        {{"--socket", "-x.sock", "status"}, 2},
        {{"--socket", "./-x.sock", "status"}, -1},
        // wait: a finite number of seconds from 0 to a day
        {{"wait", "connected", "--timeout", "0"}, -1},
        {{"wait", "connected", "--timeout", "0.25"}, -1},
        {{"wait", "connected", "--timeout", "86400"}, -1},
        {{"wait", "connected", "--timeout", "nan"}, 2},
        {{"wait", "connected", "--timeout", "NaN"}, 2},
        {{"wait", "connected", "--timeout", "inf"}, 2},
        {{"wait", "connected", "--timeout", "-inf"}, 2},
        {{"wait", "connected", "--timeout", "-0.5"}, 2},
        {{"wait", "connected", "--timeout", "86400.5"}, 2},
        {{"wait", "connected", "--timeout", "soon"}, 2},
        {{"--version"}, 0},
        {{"--help"}, 0},
        {{"help"}, 0},
        {{"connect", "--help"}, 0},
    };
    // -1: the run goes on.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.words).exit_status.value_or(-1), c.status)
            << (c.words.empty() ? "" : c.words[0]) << " " << (c.words.size() > 1 ? c.words[1] : "");
}

}  // namespace
}  // namespace zarn::cli
