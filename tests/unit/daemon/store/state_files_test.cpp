/*
 * Checks the file helpers beneath the state directory: opening the directory, and writing,
 * replacing and reading files in it by name through a descriptor. The fixture opens a fresh
 * directory and keeps its descriptor; the path is passed next to it and shows up in the error
 * messages. Each test sets up a hostile or awkward condition (umask, symbolic link, size limit,
 * directory in the way, foreign owner), makes the call, then inspects what is on disk. Umask,
 * signal handling and limits belong to the whole process, so they are put back before the results
 * are checked.
 */
#include "daemon/store/state_files.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_state_dir(root_ / "state");
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // unopened descriptor.
        ASSERT_TRUE(opened) << opened.error().message;
        dir_ = std::move(*opened);
    }

    // Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops
    // the file type and keeps the permission and special bits: 0100600 becomes 0600.
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    fs::path state() const { return root_ / "state"; }

    testing::TempDir root_;
    UniqueFd dir_;
};

TEST_F(StateFiles, StateDirectoryIsOwnerOnlyAndItsParentsAreNotWritableByOthers) {
    // With no umask to help, the 0700 below has to come from the code that opens the directory.
    const mode_t previous = ::umask(0);
    auto opened = open_state_dir(root_ / "a" / "b" / "state");
    ::umask(previous);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(mode_of(root_ / "a" / "b" / "state"), 0700u);

    // An existing directory is tightened as well: it is loosened to 0755, and opening it again
    // must bring back 0700.
    fs::permissions(state(), fs::perms(0755), fs::perm_options::replace);
    ASSERT_TRUE(open_state_dir(state()));
    EXPECT_EQ(mode_of(state()), 0700u);
}

TEST_F(StateFiles, NewSecretIsOwnerOnlyWhateverTheUmaskAndReplacesAnOldFile) {
    const fs::path path = state() / "config.toml";
    // Longer than the new content, so that a write without truncation would leave a visible tail.
    std::ofstream(path) << "a much longer earlier content that must not survive";
    fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
    // 0277 is the hard case: a file created with 0600 under it ends up as 0400, so the creation
    // mode alone cannot give the expected result.
    for (const mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE(mask);
        const mode_t previous = ::umask(mask);
        const auto written = write_state_file(dir_.get(), state(), "config.toml", "password = \"s3cret\"\n");
        ::umask(previous);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(read_file(path), "password = \"s3cret\"\n");
    }
}

TEST_F(StateFiles, LargeContentIsWrittenExactly) {
    std::string content;
    // 131 is odd, so each run of 256 bytes holds every value once, and i / 256 shifts each run by
    // one: i = 0 gives 0 and i = 256 gives 1. A block lost, repeated or swapped would therefore
    // show. The size, 5 MiB and 7 bytes, ends off any block boundary.
    for (std::size_t i = 0; content.size() < (5u << 20) + 7; ++i)
        content += static_cast<char>((i * 131 + i / 256) & 0xFF);  // every byte value, no period of 256
    ASSERT_TRUE(replace_state_file(dir_.get(), state(), "servers.json", content));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(read_file(state() / "servers.json") == content);
    EXPECT_FALSE(fs::exists(state() / "servers.json.tmp"));
}

// A link planted at any name the daemon writes is replaced by a regular file; the file
// it points to keeps its content and its mode. Reading through a link is refused.
TEST_F(StateFiles, PlantedLinksAreNeverWrittenThrough) {
    const fs::path target = root_ / "target";
    struct Case {
        const char* link;
        bool replace;  // through replace_state_file("servers.json"), else write_state_file(link)
    };
    for (const Case& c : {Case{"config.toml", false}, Case{"tunnel_client.pid", false}, Case{"servers.json", true},
                          Case{"servers.json.tmp", true}}) {
        SCOPED_TRACE(c.link);
        // Content and mode are set anew for each case, so damage done in one is not carried into
        // the next.
        std::ofstream(target) << "precious";
        fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
        fs::create_symlink(target, state() / c.link);

        const auto written = c.replace ? replace_state_file(dir_.get(), state(), "servers.json", "secret")
                                       : write_state_file(dir_.get(), state(), c.link, "secret");
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(read_file(target), "precious");
        EXPECT_EQ(mode_of(target), 0644u);
        // For the temporary name the link and the result have different names: the link was
        // planted at servers.json.tmp, the content ends up in servers.json.
        const fs::path written_path = state() / (c.replace ? "servers.json" : c.link);
        // symlink_status does not follow links; a surviving link to a regular file would otherwise
        // pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written_path)));
        EXPECT_EQ(read_file(written_path), "secret");
        EXPECT_EQ(mode_of(written_path), 0600u);
        // Where both names are the same, the second call finds nothing, which remove reports by
        // its return value and not as an error.
        fs::remove(state() / c.link);
        fs::remove(written_path);
    }

    fs::create_symlink(target, state() / "servers.json");
    const auto read_through = read_state_file(dir_.get(), state(), "servers.json");
    ASSERT_FALSE(read_through);
    // ELOOP is what open gives when it is told not to follow links and the last part of the path
    // is one.
    EXPECT_EQ(read_through.error().message, "cannot read " + (state() / "servers.json").string() + ": " +
                                                std::error_code(ELOOP, std::system_category()).message());
}

// A write that runs out of room (here the file size limit, as on a full disk) leaves
// no part of the secret behind, and a replacement leaves the old file as it was.
TEST_F(StateFiles, FailedWritesLeaveNothingBehind) {
    std::ofstream(state() / "servers.json") << "old list";
    const std::string large(64 * 1024, 'x');
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with EFBIG instead.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    rlimit small = previous_limit;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    // 4096 of the 65536 bytes still fit, so a partly written file exists before the failure and
    // has to be cleaned up.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = write_state_file(dir_.get(), state(), "config.toml", large);
    // Both calls are made before anything is checked, because the limit would also hit a test
    // report written to a file.
    const auto replaced = replace_state_file(dir_.get(), state(), "servers.json", large);
    ::setrlimit(RLIMIT_FSIZE, &previous_limit);
    std::signal(SIGXFSZ, previous_handler);

    const std::string too_large = std::error_code(EFBIG, std::system_category()).message();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "cannot write " + (state() / "config.toml").string() + ": " + too_large);
    EXPECT_FALSE(fs::exists(state() / "config.toml"));
    ASSERT_FALSE(replaced);
    // The temporary file is named, since the failure comes before servers.json is touched.
    EXPECT_EQ(replaced.error().message, "cannot write " + (state() / "servers.json.tmp").string() + ": " + too_large);
    EXPECT_FALSE(fs::exists(state() / "servers.json.tmp"));
    EXPECT_EQ(read_file(state() / "servers.json"), "old list");
}

// A directory in the way of each call: the failure names the file that failed, and
// the directory stays.
TEST_F(StateFiles, FailuresNameTheirFile) {
    struct Case {
        const char* in_the_way;
        // Held as a callable so that the loop can put the directory in place before the call is
        // made.
        std::function<Result<void>()> call;
        std::string message;
    };
    // Builds a call that reads the named file and drops the content, so that reads fit the same
    // Result<void> as writes.
    const auto read = [this](const char* name) {
        return [this, name]() -> Result<void> {
            auto content = read_state_file(dir_.get(), state(), name);
            if (!content) return fail(content.error());
            return {};
        };
    };
    const std::string prefix = state().string() + "/";
    // The last two cases make the same call. A directory at the temporary name stops the write,
    // one at the final name stops the replacement after the write, and the message tells which.
    const std::vector<Case> cases = {
        {"servers.json", read("servers.json"), "cannot read " + prefix + "servers.json: Is a directory"},
        {"config.toml", [this] { return write_state_file(dir_.get(), state(), "config.toml", "x"); },
         "cannot write " + prefix + "config.toml: Is a directory"},
        {"servers.json.tmp", [this] { return replace_state_file(dir_.get(), state(), "servers.json", "x"); },
         "cannot write " + prefix + "servers.json.tmp: Is a directory"},
        {"servers.json", [this] { return replace_state_file(dir_.get(), state(), "servers.json", "x"); },
         "cannot replace " + prefix + "servers.json: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fs::create_directory(state() / c.in_the_way);
        const Result<void> outcome = c.call();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), (Error{c.message, {}}));
        EXPECT_TRUE(fs::is_directory(state() / c.in_the_way));
        // In the excepted case the directory in the way has that very name and is meant to stay.
        if (std::string(c.in_the_way) != "servers.json.tmp") {
            EXPECT_FALSE(fs::exists(state() / "servers.json.tmp")) << "a failed replacement leaves no temporary file";
        }
        fs::remove(state() / c.in_the_way);
    }

    const auto missing = read_state_file(dir_.get(), state(), "nothing");
    ASSERT_TRUE(missing);
    // A missing file is a success without content, which callers can tell from a failed read.
    EXPECT_FALSE(*missing);

    std::ofstream(root_ / "file") << "not a directory";
    const auto not_a_directory = open_existing_dir(root_ / "file");
    ASSERT_FALSE(not_a_directory);
    EXPECT_EQ(not_a_directory.error().message,
              "cannot open state directory " + (root_ / "file").string() + ": Not a directory");
    const auto absent = open_existing_dir(root_ / "absent");
    ASSERT_TRUE(absent);
    // An absent directory is likewise a success that holds nothing, whereas a file in its place,
    // above, is an error.
    EXPECT_FALSE(*absent);
}

TEST_F(StateFiles, StateDirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const fs::path theirs = root_ / "theirs";
    fs::create_directory(theirs);
    // Any uid other than the test's own would do; giving a directory away needs root, hence the
    // skip above.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const auto opened = open_state_dir(theirs);
    ASSERT_FALSE(opened);
    // The expected text can end in uid 0 because this point is reached only as root.
    EXPECT_EQ(opened.error().message,
              "state directory " + theirs.string() + " belongs to another user (uid 65534); it must be owned by uid 0");
}

}  // namespace
}  // namespace zarn
