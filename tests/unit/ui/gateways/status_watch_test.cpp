// Following the watch stream on its own thread, against a socket this test serves: what
// is reported for each way a connection goes, and that going away ends the connection
// the thread was blocked on.

#include "ui/gateways/status_watch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace zarn::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A listening socket whose connections the test takes one by one.
class WatchServer {
public:
    explicit WatchServer(const fs::path& path) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0)
            ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    }

    // The next connection, once its request line has come; none within 10 s is a failure.
    UniqueFd take() {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) {
            ADD_FAILURE() << "no connection came";
            return UniqueFd();
        }
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char c = 0;
        while (request.size() < 100 && ::recv(client.get(), &c, 1, 0) == 1 && c != '\n') request += c;
        EXPECT_EQ(request, R"({"type":"watch"})");
        return client;
    }

private:
    UniqueFd listener_;
};

void send_text(const UniqueFd& client, const std::string& text) {
    ASSERT_EQ(::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string line(std::uint64_t seq, std::uint64_t revision) {
    ConnectionStatus status;
    status.message = "line " + std::to_string(seq);
    return encode_watch_update(WatchUpdate{.status = status, .seq = seq, .servers_revision = revision}) + "\n";
}

// What the watch reported, in order, as text.
class Reports {
public:
    void add(StatusWatch::Report report) {
        std::string text;
        if (auto* seen = std::get_if<StatusWatch::Line>(&report))
            text = "line " + std::to_string(seen->update.seq) + "/" + std::to_string(seen->update.servers_revision) +
                   (seen->first ? " first" : "");
        if (auto* lost = std::get_if<StatusWatch::Lost>(&report)) text = "lost: " + lost->reason;
        if (auto* unsupported = std::get_if<StatusWatch::Unsupported>(&report))
            text = "unsupported: " + unsupported->reason;
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
        added_.notify_all();
    }
    // Once `count` have come (10 s at most), all of them.
    std::vector<std::string> when(std::size_t count) {
        std::unique_lock lock(mutex_);
        added_.wait_for(lock, 10s, [&] { return texts_.size() >= count; });
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> texts_;
};

class StatusWatchTest : public ::testing::Test {
protected:
    std::unique_ptr<StatusWatch> watch() {
        return std::make_unique<StatusWatch>(socket_, [this](StatusWatch::Report r) { reports_.add(std::move(r)); });
    }

    testing::TempDir dir_{testing::TempDir::Place::short_path};
    fs::path socket_ = dir_ / "zarnd.sock";
    Reports reports_;
};

// The first line of each connection is marked: the app reloads the server list then,
// whatever the revision says, since changes may have gone by unseen.
TEST_F(StatusWatchTest, FollowsAgainOnceTheDaemonIsThereAndAfterItClosedTheStream) {
    auto following = watch();
    ASSERT_EQ(reports_.when(1), std::vector<std::string>{"lost: zarnd is not reachable at " + socket_.string()});
    // Up before the next attempt, half a second after the first.
    WatchServer server(socket_);
    {
        UniqueFd first = server.take();
        send_text(first, line(1, 4) + line(3, 5));
        ASSERT_EQ(reports_.when(3).size(), 3u);
    }  // the daemon closes the stream
    UniqueFd second = server.take();
    send_text(second, line(7, 5));
    EXPECT_EQ(reports_.when(5), (std::vector<std::string>{"lost: zarnd is not reachable at " + socket_.string(),
                                                          "line 1/4 first", "line 3/5", "lost: ", "line 7/5 first"}));

    // Going away while the thread waits for the next line ends that connection.
    following.reset();
    pollfd hung_up{second.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&hung_up, 1, 10'000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(second.get(), &byte, 1, 0), 0);
}

// Closing without a word is what a daemon from before the watch does; an "error" reply
// is one that has all the watchers it takes. Either way the status is asked for instead.
TEST_F(StatusWatchTest, ADaemonThatGivesNoStreamIsUnsupportedWithItsReason) {
    struct Case {
        const char* reply;
        const char* report;
    };
    WatchServer server(socket_);
    const std::string refusal = R"({"type":"error","message":"too many watchers"})" + std::string("\n");
    for (const Case& c : {Case{"", "unsupported: "}, Case{refusal.c_str(), "unsupported: too many watchers"}}) {
        Reports seen;
        StatusWatch following(socket_, [&](StatusWatch::Report r) { seen.add(std::move(r)); });
        {
            UniqueFd client = server.take();
            send_text(client, c.reply);
        }
        EXPECT_EQ(seen.when(1), std::vector<std::string>{c.report}) << c.reply;
    }
}

}  // namespace
}  // namespace zarn::ui
