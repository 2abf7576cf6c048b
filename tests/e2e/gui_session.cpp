#include "gui_session.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zarn::e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void end_process(pid_t& pid) {
    if (pid < 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace

fs::path zarn_ui_path() { return ZARN_E2E_ZARN_UI; }

fs::path artifact_dir() {
    fs::path dir = ZARN_E2E_ARTIFACTS;
    fs::create_directories(dir);
    return dir;
}

VirtualDisplay::VirtualDisplay() {
    // Xvfb picks a free display number itself and writes it to the descriptor we give.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "3",       "-screen", "0",
                                        "800x1000x24",   "-nolisten",  "tcp",     "-noreset"};
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string path_variable = "PATH=/usr/bin:/bin";
    char* env[] = {const_cast<char*>(path_variable.c_str()), nullptr};
    const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (error != 0) {
        ::close(ready[0]);
        pid_ = -1;
        ADD_FAILURE() << "cannot start Xvfb: " << std::strerror(error);
        return;
    }
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    while (::poll(&wait, 1, 20000) > 0) {
        char c = 0;
        if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(ready[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not report its display";
        end_process(pid_);
        return;
    }
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { end_process(pid_); }

RunResult VirtualDisplay::x_command(std::vector<std::string> argv) const {
    return run(argv, {"PATH=/usr/bin:/bin", "DISPLAY=" + name_});
}

fs::path VirtualDisplay::screenshot(const std::string& name) const {
    const fs::path file = artifact_dir() / (name + ".png");
    const RunResult result = x_command({"/usr/bin/import", "-window", "root", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return file;
}

GuiProcess::GuiProcess(const VirtualDisplay& display, const TempDir& home, const fs::path& socket, Env extra)
    : display_(display), trace_(home / "frames.jsonl"), err_(home / "zarn_ui.stderr") {
    fs::create_directories(home / "config");
    Env env = clean_env({
        "DISPLAY=" + display.name(),
        "HOME=" + home.path().string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "ZARN_SOCKET_PATH=" + socket.string(),
        // Nothing listens there: the lookup fails at once, and never leaves this machine.
        "ZARN_PUBLIC_IP_URL=https://127.0.0.1:9/",
        "ZARN_UI_TRACE=" + trace_.string(),
        "LIBGL_ALWAYS_SOFTWARE=1",
    });
    // A variable given in `extra` replaces the default above.
    for (const std::string& setting : extra) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
        env.push_back(setting);
    }
    pid_ = spawn_logged({zarn_ui_path().string()}, env, home / "zarn_ui.stdout", err_);
}

GuiProcess::~GuiProcess() { end_process(pid_); }

bool GuiProcess::alive() {
    if (pid_ < 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string GuiProcess::stderr_text() const { return file_text(err_); }

std::vector<Frame> GuiProcess::frames() const {
    std::vector<Frame> all;
    std::ifstream in(trace_);
    for (std::string line; std::getline(in, line);) {
        auto frame = Frame::parse(line, nullptr, false);
        if (!frame.is_discarded()) all.push_back(std::move(frame));
    }
    return all;
}

std::optional<Frame> GuiProcess::wait_for(const std::function<bool(const Frame&)>& wanted,
                                          std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    // Only frames drawn from now on: what the screen showed before a click proves nothing.
    std::size_t seen = frames().size();
    while (Clock::now() < end) {
        const auto all = frames();
        for (; seen < all.size(); ++seen)
            if (wanted(all[seen])) return all[seen];
        if (!alive()) {
            ADD_FAILURE() << "zarn_ui ended; stderr: " << stderr_text();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::optional<Frame> GuiProcess::wait_for_fact(const std::string& name, const nlohmann::json& value,
                                               std::chrono::seconds deadline) {
    return wait_for([&](const Frame& frame) { return frame["facts"].value(name, nlohmann::json()) == value; },
                    deadline);
}

std::string GuiProcess::window_id() {
    const RunResult found = display_.x_command({"/usr/bin/xdotool", "search", "--name", "^ZARN VPN$"});
    std::string id = found.out.substr(0, found.out.find('\n'));
    return id;
}

std::optional<std::array<double, 4>> GuiProcess::item_box(const std::string& item) const {
    const auto all = frames();
    if (all.empty() || !all.back()["items"].contains(item)) return std::nullopt;
    const auto& box = all.back()["items"][item];
    return std::array<double, 4>{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(),
                                 box[3].get<double>()};
}

bool GuiProcess::click(const std::string& item) {
    const std::string window = window_id();
    // The screen is taller than the window: wheel the item into view first. Each wheel
    // step moves the column; the next frame's trace says where the item went.
    for (int attempt = 0; attempt < 40; ++attempt) {
        const auto box = item_box(item);
        if (!box) {
            ADD_FAILURE() << "no item " << item << " on screen";
            return false;
        }
        const double centre_y = (*box)[1] + (*box)[3] / 2;
        if (centre_y >= 20 && centre_y <= window_height - 20) {
            const int x = static_cast<int>((*box)[0] + (*box)[2] / 2);
            const int y = static_cast<int>(centre_y);
            // The window takes the pointer only while it has the input focus, which no
            // window manager gives it here.
            const RunResult moved =
                display_.x_command({"/usr/bin/xdotool", "windowfocus", "--sync", window, "mousemove", "--window",
                                    window, std::to_string(x), std::to_string(y), "sleep", "0.2", "click", "1"});
            EXPECT_EQ(moved.status, 0) << moved.err;
            return moved.status == 0;
        }
        const std::string wheel = centre_y < 20 ? "4" : "5";
        display_.x_command({"/usr/bin/xdotool", "windowfocus", "--sync", window, "mousemove", "--window", window,
                            "195", "430", "click", "--repeat", "3", wheel});
        // Two frames later the scroll has been laid out and traced.
        int drawn = 0;
        wait_for([&](const Frame&) { return ++drawn >= 2; }, std::chrono::seconds(5));
    }
    ADD_FAILURE() << "could not scroll " << item << " into view";
    return false;
}

}  // namespace zarn::e2e
