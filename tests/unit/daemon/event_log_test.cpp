// The event log as its reader sees it: lines in order, bounded, and a writer that never
// waits for a reader that does not read.

#include "daemon/event_log.hpp"

#include <chrono>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};
Pipe open_pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Everything in the pipe until `quiet` passes with nothing new.
std::string read_until_quiet(int fd, std::chrono::milliseconds quiet) {
    std::string text;
    char buffer[65536];
    pollfd wanted{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&wanted, 1, static_cast<int>(quiet.count())) == 1) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

TEST(EventLog, ALineIsCutWellBelowWhereTheJournalWouldSplitIt) {
    Pipe pipe = open_pipe();
    {
        EventLog log(pipe.write_end.get(), true, true);
        log.info(std::string(49119, 'A') + "\n<0>zarnd: FORGED");
        log.info("after");
        ASSERT_TRUE(log.flush(5s));
    }
    const std::string text = read_until_quiet(pipe.read_end.get(), 200ms);
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first.size(), 3 + EventLog::max_line);
    EXPECT_TRUE(first.starts_with("<6>AAAA")) << first.substr(0, 10);
    EXPECT_TRUE(first.ends_with("A [cut]"));
    EXPECT_EQ(text.substr(first.size() + 1), "<6>after\n");
}

// Nobody reads for a while: writing goes on at once, what did not fit is counted, and
// once the reader is back the count is told where the gap is.
TEST(EventLog, AReaderThatStallsCostsLinesNeverTheWriter) {
    Pipe pipe = open_pipe();
    const std::string text(1000, 'x');
    constexpr int lines = 3000;  // 3 MB: far more than the pipe and the queue hold
    EventLog log(pipe.write_end.get(), false, true);
    for (int i = 0; i < lines; ++i) log.info(std::to_string(i) + " " + text);
    std::string got = read_until_quiet(pipe.read_end.get(), 500ms);
    log.info("the end");
    EXPECT_TRUE(log.flush(5s));
    got += read_until_quiet(pipe.read_end.get(), 100ms);

    std::size_t seen = 0, left_out = 0, last = 0;
    bool in_order = true;
    for (std::size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = got.substr(start, end - start);
        if (line.starts_with("left out ")) {
            left_out += std::stoul(line.substr(9));
            EXPECT_TRUE(line.ends_with(" lines of this log: its reader did not keep up")) << line;
        } else if (line != "the end") {
            const std::size_t number = std::stoul(line);
            in_order = in_order && (seen == 0 || number > last);
            last = number;
            ++seen;
        }
    }
    EXPECT_TRUE(in_order);
    EXPECT_GT(left_out, 0u);
    EXPECT_EQ(seen + left_out, static_cast<std::size_t>(lines));
    EXPECT_TRUE(got.ends_with("the end\n"));
}

}  // namespace
}  // namespace zarn
