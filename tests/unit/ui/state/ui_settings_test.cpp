/*
 * Checks the round trip of the UI settings between a record in memory and its JSON file, including
 * what happens when the file is missing, damaged or cannot be written. The file tests pass
 * explicit paths under a temporary root, so they neither read nor change the user's own
 * configuration. Loading yields the file's values or, on any fault, a fresh record, whose
 * start-on-boot flag comes from the autostart entry. Saving is judged by its traces on disk: exact
 * text, modes, leftover names and whether an old file was replaced. The last tests cover the
 * referral code and the default paths.
 */
#include "ui/state/ui_settings.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace zarn::ui {

// Failures show the record as its file text.
void PrintTo(const UiSettings& settings, std::ostream* out) { *out << settings_json(settings); }

namespace {

namespace fs = std::filesystem;
using testing::read_file;

class UiSettingsFiles : public ::testing::Test {
protected:
    // Returns nothing because ASSERT_TRUE needs a void function; a failure there ends this helper,
    // not the test that called it. Missing parent directories are created and an existing file is
    // emptied first.
    static void write(const fs::path& path, std::string_view content) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }
    // The order of a directory listing is unspecified, so the result can be compared as it stands
    // only where a single name is expected.
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path settings() const { return root_ / "config" / "zarn-linux" / "ui-settings.json"; }
    fs::path autostart() const { return root_ / "config" / "autostart" / "zarn-ui.desktop"; }

    testing::TempDir root_;
};

// Every member differs from its default, so one that saving or loading forgets makes the records
// unequal.
UiSettings customised() {
    UiSettings s;
    s.auto_connect = true;
    s.start_on_boot = true;
    s.kill_switch = false;
    s.notifications = false;
    s.theme = "Light";
    s.reconnect_behavior = "Never";
    s.route_mode = "Secure";
    s.anti_dpi = true;
    s.smart_routing = false;
    s.protocol = "QUIC";
    s.debug_logs = true;
    // Covers the kinds of character JSON treats differently: text beyond ASCII, quotes, a newline
    // and a bare control character.
    s.referral_code = "Ünïcode \"quoted\"\n\u0001";
    return s;
}

TEST_F(UiSettingsFiles, WithoutAFileStartOnBootFollowsTheAutostartEntry) {
    EXPECT_EQ(UiSettings::load(settings(), autostart()), UiSettings{});

    write(autostart(), "[Desktop Entry]\n");
    UiSettings expected;
    expected.start_on_boot = true;
    EXPECT_EQ(UiSettings::load(settings(), autostart()), expected);

    // A dangling link is an entry whose status cannot be read.
    fs::remove(autostart());
    // The target is never created, so a check that follows the link finds nothing and the flag
    // stays false.
    fs::create_symlink(root_ / "nowhere", autostart());
    EXPECT_FALSE(UiSettings::fresh(autostart()).start_on_boot);
}

TEST_F(UiSettingsFiles, MissingMembersTakeTheirDefaultsAndUnknownOnesAreIgnored) {
    write(autostart(), "");  // the missing-key default of start_on_boot is false regardless
    // An empty object is a valid file, so its gaps are filled with fixed defaults and the
    // autostart entry is not consulted. That is the difference from having no file.
    write(settings(), "{}");
    const UiSettings empty = UiSettings::load(settings(), autostart());
    EXPECT_FALSE(empty.auto_connect);
    EXPECT_FALSE(empty.start_on_boot);
    EXPECT_TRUE(empty.kill_switch);
    EXPECT_TRUE(empty.notifications);
    EXPECT_EQ(empty.theme, "ZARN dark");
    EXPECT_EQ(empty.reconnect_behavior, "Smart recovery");
    EXPECT_EQ(empty.route_mode, "Fastest");
    EXPECT_FALSE(empty.anti_dpi);
    EXPECT_TRUE(empty.smart_routing);
    EXPECT_EQ(empty.protocol, "HTTP2");
    EXPECT_FALSE(empty.debug_logs);
    EXPECT_EQ(empty.referral_code, "");

    // The inner "theme" is a number, which would be a fault at the top level. Inside an unknown
    // member it neither counts as the theme nor spoils the file.
    write(settings(), R"( {"theme": "Light", "window": {"width": 390, "theme": 1}, "extra": [1, null]} )");
    UiSettings expected;
    expected.theme = "Light";
    EXPECT_EQ(UiSettings::load(settings(), autostart()), expected);
}

TEST_F(UiSettingsFiles, AnyFaultInTheFileGivesTheFreshRecord) {
    write(autostart(), "");
    const UiSettings fresh = UiSettings::fresh(autostart());
    ASSERT_TRUE(fresh.start_on_boot);  // so that a fresh record differs from a "{}" file
    // A fault discards the whole record: files with a readable "Light" still give the fresh theme.
    // The entry with a zero byte needs its length, 18 bytes of valid JSON, the zero and 9 more, 28
    // in all; without it the view would end at the zero and the file would be valid.
    const std::string_view bad_files[] = {
        R"({"kill_switch": "no"})",
        R"({"theme": null})",
        R"({"referral_code": 7})",
        R"({"theme": "Light")",
        R"({"theme": "Light"} x)",
        R"({"theme": "Light"}{})",
        std::string_view("{\"theme\": \"Light\"}\0 trailing", 28),
        "{\"theme\": \"L\xffight\"}",
        R"(["theme", "Light"])",
        R"("Light")",
        R"({"theme": "Light", "theme": "Dark"})",
        "",
    };
    for (const std::string_view bad : bad_files) {
        write(settings(), bad);
        EXPECT_EQ(UiSettings::load(settings(), autostart()), fresh) << bad;
    }

    fs::remove(settings());
    fs::create_directory(settings());
    EXPECT_EQ(UiSettings::load(settings(), autostart()), fresh) << "a directory in place of the file";
}

TEST_F(UiSettingsFiles, WritesTheMembersInOrderIndentedWithoutAFinalNewline) {
    UiSettings settings_record;
    settings_record.referral_code = "linux-1-2";
    // Nothing has created the config directories yet, so the save must make them itself.
    ASSERT_TRUE(settings_record.save(settings()));
    EXPECT_EQ(read_file(settings()),
              "{\n"
              "  \"auto_connect\": false,\n"
              "  \"start_on_boot\": false,\n"
              "  \"kill_switch\": true,\n"
              "  \"notifications\": true,\n"
              "  \"theme\": \"ZARN dark\",\n"
              "  \"reconnect_behavior\": \"Smart recovery\",\n"
              "  \"route_mode\": \"Fastest\",\n"
              "  \"anti_dpi\": false,\n"
              "  \"smart_routing\": true,\n"
              "  \"protocol\": \"HTTP2\",\n"
              "  \"debug_logs\": false,\n"
              "  \"referral_code\": \"linux-1-2\"\n"
              "}");
}

TEST_F(UiSettingsFiles, ASavedRecordLoadsBackUnchanged) {
    const UiSettings record = customised();
    ASSERT_TRUE(record.save(settings()));
    // A round trip alone would accept any escaping, so the raw text is checked too: non-ASCII
    // letters stay as UTF-8, while the quotes, newline and control character are escaped.
    EXPECT_NE(read_file(settings()).find("\"Ünïcode \\\"quoted\\\"\\n\\u0001\""), std::string::npos)
        << read_file(settings());
    EXPECT_EQ(UiSettings::load(settings(), autostart()), record);

    // A bad file is overwritten by the next save.
    write(settings(), R"({"kill_switch": "no"})");
    const UiSettings fresh = UiSettings::load(settings(), autostart());
    ASSERT_TRUE(fresh.save(settings()));
    EXPECT_EQ(read_file(settings()), settings_json(fresh));
}

TEST_F(UiSettingsFiles, SavingReplacesTheFileAtomicallyAndLeavesNothingBehind) {
    ASSERT_TRUE(UiSettings{}.save(settings()));
    const std::string old_text = read_file(settings());
    // An open descriptor stays with the file it was opened on, even after another file takes over
    // the name. It must therefore be opened before the second save.
    const int old_file = ::open(settings().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_file, 0);

    ASSERT_TRUE(customised().save(settings()));

    // The old file was replaced by a new one, not rewritten: a reader holding it open
    // still sees the whole old text.
    std::string seen(old_text.size() + 64, '\0');
    // The buffer has 64 bytes to spare, so text added to the old file would show up as a longer
    // result instead of being cut off unseen.
    const ssize_t got = ::pread(old_file, seen.data(), seen.size(), 0);
    ::close(old_file);
    ASSERT_GE(got, 0);
    seen.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(seen, old_text);
    EXPECT_EQ(read_file(settings()), settings_json(customised()));
    EXPECT_EQ(names_in(settings().parent_path()), std::vector<std::string>{"ui-settings.json"});
}

TEST_F(UiSettingsFiles, NewFilesAndDirectoriesTakeTheirModesFromTheUmask) {
    // The umask belongs to the whole process, so it is put back before the first assertion can
    // leave the test. With 022, a file asked for as 0666 becomes 0644 and a directory asked for as
    // 0777 becomes 0755. A temporary file left at 0600 would fail here.
    const mode_t previous = ::umask(022);
    const auto saved = UiSettings{}.save(settings());
    ::umask(previous);
    ASSERT_TRUE(saved) << saved.error();
    struct stat info {};
    ASSERT_EQ(::stat(settings().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(settings().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UiSettingsFiles, SaveFailuresReturnTheSystemTextAndLeaveNoTemporaryFile) {
    // A regular file where the directory should be.
    write(root_ / "config" / "zarn-linux", "not a directory");
    auto blocked = UiSettings{}.save(settings());
    ASSERT_FALSE(blocked);
    // The error is the system's text alone, with no path or prefix around it.
    EXPECT_EQ(blocked.error(), std::strerror(ENOTDIR));

    // A directory in the settings file's place: the rename fails, the temporary goes.
    fs::remove(root_ / "config" / "zarn-linux");
    // This makes ui-settings.json itself a directory. The temporary file can be written beside it,
    // and only the final step fails.
    fs::create_directories(settings());
    auto replaced = UiSettings{}.save(settings());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), std::strerror(EISDIR));
    EXPECT_EQ(names_in(settings().parent_path()), std::vector<std::string>{"ui-settings.json"});

    // The temporary file cannot be created: its longer name is past the name limit.
    const fs::path long_name = root_ / std::string(250, 'n');
    // Common Linux file systems allow 255 bytes in a name, so the 250 here would fit; only the
    // suffix of the temporary name goes past the limit.
    auto uncreated = UiSettings{}.save(long_name);
    ASSERT_FALSE(uncreated);
    EXPECT_EQ(uncreated.error(), std::strerror(ENAMETOOLONG));
    EXPECT_FALSE(fs::exists(long_name));
}

// Renaming over a link replaces the link itself, so the file it pointed to must keep its text.
TEST_F(UiSettingsFiles, ALinkAtTheSettingsPathIsReplacedNotWrittenThrough) {
    const fs::path target = root_ / "elsewhere.json";
    write(target, "untouched");
    fs::create_directories(settings().parent_path());
    fs::create_symlink(target, settings());
    ASSERT_TRUE(UiSettings{}.save(settings()));
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(settings()));
    EXPECT_EQ(read_file(settings()), settings_json(UiSettings{}));
}

// "linux-", lower-case hex digits, "-", lower-case hex digits. (No std::regex: g++ 12
// warns inside it under the sanitizers.)
bool looks_generated(std::string_view code) {
    const auto hex_run = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    if (!code.starts_with("linux-")) return false;
    // Drops the 6 characters of "linux-". For "linux-1-2" that leaves "1-2", split at the first
    // dash into "1" and "2". A further dash would land in the second part and fail as a non-hex
    // character, and an empty part fails as well.
    code.remove_prefix(6);
    const auto dash = code.find('-');
    return dash != std::string_view::npos && hex_run(code.substr(0, dash)) && hex_run(code.substr(dash + 1));
}

TEST(UiSettingsReferralCode, KeepsANonBlankCodeAndFillsABlankOne) {
    // A code with any visible character is kept exactly, outer blanks included: it is tested for
    // blankness, not trimmed.
    for (const std::string kept : {"abc ", " x", "linux-1-2"}) {
        UiSettings s;
        s.referral_code = kept;
        ensure_referral_code(s);
        EXPECT_EQ(s.referral_code, kept);
    }
    // U+3000 is the ideographic space, so blank here means Unicode white space, not just the ASCII
    // kind.
    for (const std::string blank : {"", "   ", "\t\u3000\n"}) {
        UiSettings s;
        s.referral_code = blank;
        ensure_referral_code(s);
        EXPECT_TRUE(looks_generated(s.referral_code)) << s.referral_code;
        // The second part is the process ID in hex, so process 4660 gives a code ending in
        // "-1234".
        EXPECT_TRUE(s.referral_code.ends_with(fmt::format("-{:x}", ::getpid()))) << s.referral_code;
    }
}

TEST(UiSettingsPaths, LieUnderTheUserConfigDirectory) {
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/zarn-config-test", 1);
    const fs::path settings = settings_path();
    const fs::path autostart = autostart_entry_path();
    // An unset variable is unset again rather than set to an empty text, so later tests find the
    // environment as it was. Both paths were worked out beforehand, while the test value was in
    // force.
    if (previous) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(settings, fs::path("/tmp/zarn-config-test/zarn-linux/ui-settings.json"));
    EXPECT_EQ(autostart, fs::path("/tmp/zarn-config-test/autostart/zarn-ui.desktop"));
}

}  // namespace
}  // namespace zarn::ui
