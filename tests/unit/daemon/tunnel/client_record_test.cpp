/*
 * Checks that a client process noted down in a state file can be found again and killed, and that
 * a process which merely inherited its PID is left alone. The tests start real children from a
 * copy of /bin/sleep, read or make up an identity, store it with write_record and call
 * stop_recorded_client on the same directory. The record must be gone afterwards, whether or not
 * anything was killed.
 */
#include "daemon/tunnel/client_record.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/store/state_files.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// test's environment.
extern char** environ;

namespace zarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child of this test that sleeps until it is killed; reaped at the end.
class Sleeper {
public:
    explicit Sleeper(const fs::path& program) {
        // The 30 seconds also bound how long a child can outlive a test process that dies before
        // the destructor runs.
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    ~Sleeper() {
        // ended_by sets -1 once it has reaped the child. kill with -1 would signal every process
        // this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended it, once it has ended; 0 while it runs.
    int ended_by() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return 0;
        pid_ = -1;
        // A child that slept to its end gives -1, distinct from both 0 for running and a signal
        // number.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

class ClientRecord : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_state_dir(root_ / "state");
        ASSERT_TRUE(opened) << opened.error().message;
        dir_ = std::move(*opened);
        // A name with the characters that could derail reading /proc/PID/stat.
        program_ = root_ / "tunnel) client (1 2";
        // A copy, not a symbolic link: /proc shows a link's target, and the identity has to name
        // this path, not /bin/sleep.
        fs::copy_file("/bin/sleep", program_);
    }

    void write_record(const std::string& text) {
        ASSERT_TRUE(write_state_file(dir_.get(), state(), client_record_name, text));
    }
    // symlink_status does not follow links, so even a dangling link under this name counts as a
    // record.
    bool record_exists() const { return fs::exists(fs::symlink_status(state() / client_record_name)); }
    fs::path state() const { return root_ / "state"; }

    testing::TempDir root_;
    fs::path program_;
    UniqueFd dir_;
};

TEST_F(ClientRecord, IdentityComesFromProcAndSurvivesTheRecord) {
    Sleeper sleeper(program_);
    // posix_spawn returns once the program runs, so /proc already shows the executable.
    const auto identity = identify_process(sleeper.pid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->pid, sleeper.pid());
    EXPECT_EQ(identity->executable, program_.string());
    EXPECT_GT(identity->start_time, 0u);
    EXPECT_EQ(parse_process_identity(encode_process_identity(*identity)), identity);

    // The path holds a newline itself, so the parser cannot simply take one line per field.
    const ProcessIdentity odd{.pid = 7, .start_time = 9, .executable = "/a b\nc"};
    EXPECT_EQ(parse_process_identity(encode_process_identity(odd)), odd);
    // Refused in turn: nothing at all, no executable, a PID that is no number, text after the
    // start time, a negative PID (to kill, a process group) and a missing final newline.
    for (const char* bad : {"", "7\n9\n", "x\n9\n/bin/a\n", "7\n9x\n/bin/a\n", "-7\n9\n/bin/a\n", "7\n9\n/bin/a"})
        EXPECT_FALSE(parse_process_identity(bad)) << bad;
}

TEST_F(ClientRecord, StopsTheRecordedProcessOnlyWhileItIsTheSameOne) {
    struct Case {
        const char* name;
        std::uint64_t start_time_shift;
        std::string executable;  // empty: the real one
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"same process", 0, "", true},
        {"PID reused: another start time", 1, "", false},
        {"PID reused: another executable", 0, "/bin/sleep", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeper sleeper(program_);
        auto identity = identify_process(sleeper.pid());
        ASSERT_TRUE(identity);
        // One unit is enough: the start time has to match exactly.
        identity->start_time += c.start_time_shift;
        if (!c.executable.empty()) identity->executable = c.executable;
        write_record(encode_process_identity(*identity));

        const auto stopped = stop_recorded_client(dir_.get(), state(), 5s);
        ASSERT_TRUE(stopped) << stopped.error().message;
        EXPECT_FALSE(record_exists());
        if (c.stopped) {
            EXPECT_EQ(*stopped, sleeper.pid());
            // ended_by does not wait, so SIGKILL here also shows that the child was dead before
            // stop_recorded_client returned.
            EXPECT_EQ(sleeper.ended_by(), SIGKILL);
        } else {
            EXPECT_FALSE(*stopped);
            EXPECT_EQ(sleeper.ended_by(), 0) << "a process that merely has the PID was signalled";
        }
    }
}

TEST_F(ClientRecord, GoneOrUnreadableRecordsAreJustRemoved) {
    pid_t gone = 0;
    {
        Sleeper sleeper(program_);
        // The destructor kills and reaps the child at the end of this block, so the PID is free
        // when the record is read.
        gone = sleeper.pid();
    }
    for (const std::string& text :
         {encode_process_identity({.pid = gone, .start_time = 1, .executable = "/x"}), std::string("not a record")}) {
        write_record(text);
        const auto stopped = stop_recorded_client(dir_.get(), state(), 5s);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(*stopped);
        EXPECT_FALSE(record_exists());
    }
    // The loop's last call removed the record; having none is a success too.
    const auto nothing = stop_recorded_client(dir_.get(), state(), 5s);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

}  // namespace
}  // namespace zarn
