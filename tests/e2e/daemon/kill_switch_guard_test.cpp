// The kill switch's table against other programs' firewall changes, through the real
// daemon with real nftables in the kill switch's rig: a flush as a firewall service's
// restart does it is undone, and when it cannot be, the status stops claiming protection.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/kill_switch_fixture.hpp"

namespace zarn::e2e {
namespace {

constexpr std::string_view put_back = "kill switch: the rules were changed by another program and are back in place";
constexpr std::string_view not_put_back =
    "kill switch: the rules were changed by another program and could not be put back";

class TableGuard : public KillSwitch {
protected:
    // Our table as nft prints it (no handles), or "" when it is not there.
    std::string our_table() const {
        const testing::CommandResult listed = home().run({"nft", "list", "table", "inet", "zarn"});
        return listed.status == 0 ? listed.out : std::string();
    }
    // What a firewall service's restart does first.
    void flush_as_another_program() const { ASSERT_EQ(home().run({"nft", "flush", "ruleset"}).status, 0); }

    // How many of the event log's lines so far contain `text`.
    std::size_t log_lines_with(std::string_view text) const {
        std::size_t count = 0;
        const std::string log = daemon_.stderr_text();
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }
};

TEST_F(TableGuard, AForeignFlushIsUndoneOnceAndTheClientsDeathAfterwardsLeaksNothing) {
    start_home(daemon_);
    ASSERT_NO_FATAL_FAILURE(connect_protected(false));
    const std::string written = our_table();
    ASSERT_NE(written.find("policy drop"), std::string::npos) << written;

    flush_as_another_program();
    ASSERT_TRUE(eventually([&] { return our_table() == written; })) << "the table was not put back as written";
    EXPECT_TRUE(eventually([&] { return log_lines_with(put_back) == 1; })) << daemon_.stderr_text();
    EXPECT_EQ(status().value("kill_switch", ""), "on");

    // The daemon looks at the table once per change, in order: had its own restore been
    // taken for another program's, that line would come before the second flush's.
    flush_as_another_program();
    EXPECT_TRUE(eventually([&] { return log_lines_with(put_back) >= 2; })) << daemon_.stderr_text();
    EXPECT_EQ(log_lines_with(put_back), 2u) << daemon_.stderr_text();
    EXPECT_TRUE(eventually([&] { return our_table() == written; }));

    UdpProbeLoop probe(home(), TwoHosts::internet_address, udp_port);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(started_pid(0), SIGKILL), 0);
    const json blocked = status_until([](const json& s) { return s.value("kill_switch", "") == "blocking"; });
    EXPECT_EQ(blocked.value("kill_switch", ""), "blocking") << blocked.dump();
    EXPECT_EQ(internet(), Reach::refused);
    std::this_thread::sleep_for(300ms);  // the probe keeps sending past the client's end
    probe.stop();
    EXPECT_GT(probe.sent() + probe.errors(), 100) << "the probe did not run";
    EXPECT_EQ(udp_->count(), 0) << "packets reached the internet after the flush and the client's end";
    EXPECT_EQ(web_->count(), 0);
}

TEST_F(TableGuard, RulesThatCannotBePutBackTurnTheStatusOffNamingUnblockUntilTheyAre) {
    // The daemon's nft refuses while the marker exists; the test's own is the real one.
    const fs::path bin = dir_ / "bin";
    const fs::path refuse = dir_ / "refuse";
    fs::create_directories(bin);
    std::ofstream(bin / "nft") << "#!/bin/sh\n[ -e '" << refuse.string()
                               << "' ] && { echo 'Error: refused by the test' >&2; exit 1; }\n"
                                  "exec /usr/sbin/nft \"$@\"\n";
    fs::permissions(bin / "nft", fs::perms::owner_all);
    start_home(daemon_, {"PATH=" + bin.string() + ":" + std::string(root_path).substr(5)});
    ASSERT_NO_FATAL_FAILURE(connect_protected(false));

    std::ofstream(refuse) << "";
    flush_as_another_program();
    const json lost = status_until([](const json& s) { return s.value("kill_switch", "") == "off"; });
    EXPECT_EQ(lost.value("kill_switch", ""), "off") << lost.dump();
    EXPECT_EQ(lost.value("state", ""), "connected");
    EXPECT_NE(lost.value("message", "")
                  .find("; the kill switch's rules were removed by another program and could "
                        "not be put back: traffic may leave outside the tunnel (zarnd "
                        "--unblock clears what is left)"),
              std::string::npos)
        << lost.dump();
    EXPECT_TRUE(eventually([&] { return log_lines_with(not_put_back) == 1; })) << daemon_.stderr_text();

    // Once nft works again, the next change (or the retry) brings the rules and the status back.
    fs::remove(refuse);
    ASSERT_EQ(home().run({"nft", "add", "table", "inet", "foreign"}).status, 0);
    const json back = status_until([](const json& s) { return s.value("kill_switch", "") == "on"; });
    EXPECT_EQ(back.value("kill_switch", ""), "on") << back.dump();
    EXPECT_EQ(back.value("message", "").find("--unblock"), std::string::npos) << back.dump();
    EXPECT_TRUE(has_our_table());
    EXPECT_EQ(internet(), Reach::refused);
    EXPECT_EQ(log_lines_with(put_back), 1u) << daemon_.stderr_text();
}

}  // namespace
}  // namespace zarn::e2e
