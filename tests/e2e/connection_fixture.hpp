#pragma once
// A daemon in a temp dir with our stand-in tunnel client, servers.json written by the
// test, and the exchanges that connect, disconnect and look at the status.

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "harness.hpp"
#include "support/file_text.hpp"

namespace zarn::e2e {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The build supplies this path as a macro, so the header does not compile without it.
inline const fs::path stand_in_client = ZARN_E2E_TUNNEL_CLIENT;

using testing::read_file;

inline json server(const std::string& name, const std::string& host, const std::string& address,
                   const std::string& password = "secret") {
    return json{{"name", name},         {"host", host},          {"address", address},         {"username", "user"},
                {"password", password}, {"protocol", "http2"},   {"smart_routing", nullptr},   {"anti_dpi", nullptr},
                {"tt_link", nullptr},   {"expires_at", nullptr}, {"subscription_id", nullptr}, {"user_id", nullptr}};
}

// An absent `active` becomes null, while index 0 is kept as 0, because the test is on presence and
// not on the value.
inline json servers_file(std::vector<json> servers, std::optional<std::uint64_t> active = std::nullopt) {
    return json{{"active", active ? json(*active) : json(nullptr)}, {"servers", std::move(servers)}};
}

inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class Connection : public ::testing::Test {
protected:
    // `prefix` runs zarnd through another program (into a network namespace, say).
    void start(Env client_env = {}, fs::path client = stand_in_client, std::vector<std::string> more_args = {},
               std::vector<std::string> prefix = {}) {
        start_as(daemon_, std::move(client_env), std::move(client), std::move(more_args), std::move(prefix));
    }
    void start_as(Daemon& daemon, Env client_env = {}, fs::path client = stand_in_client,
                  std::vector<std::string> more_args = {}, std::vector<std::string> prefix = {}) {
        // Whichever Daemon is passed in gets this fixture's socket, state and record paths, so two
        // daemons started here share them.
        const Env env = with_settings(
            clean_env({"ZARN_STAND_IN_RECORD_DIR=" + record_.string(), "ZARN_CATALOG_URL=" + catalog_url}), client_env);
        fs::create_directories(record_);
        std::vector<std::string> argv = std::move(prefix);
        // The literals are wrapped in std::string because a braced list in a range-for needs one
        // element type. A prefix of {"wrapper"} gives: wrapper, zarnd, its flags, then
        // `more_args`.
        for (std::string word :
             {zarnd_path().string(), std::string("--state-dir"), state_.string(), std::string("--socket"),
              socket_.string(), std::string("--trusttunnel"), client.string()})
            argv.push_back(std::move(word));
        argv.insert(argv.end(), more_args.begin(), more_args.end());
        ASSERT_TRUE(daemon.start(argv, env, socket_, dir_.path()));
    }

    void store(const json& document) {
        fs::create_directories(state_);
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before `store` returns.
        std::ofstream(state_ / "servers.json", std::ios::binary) << document.dump(2);
    }

    json exchange(const json& request) {
        const Exchange reply = raw_exchange(socket_, request.dump() + "\n");
        EXPECT_TRUE(reply.closed);
        // With exceptions off, a malformed reply comes back as a discarded value, and the check
        // below can print the raw text.
        const auto parsed = json::parse(reply.reply, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply.reply;
        return parsed;
    }
    json connect(const std::string& mode = "fastest") {
        return exchange({{"type", "connect"},
                         {"mode", mode},
                         {"options", {{"anti_dpi", false}, {"smart_routing", true}, {"protocol", nullptr}}}});
    }
    json disconnect() { return exchange({{"type", "disconnect"}}); }
    json status() { return exchange({{"type", "status"}}); }
    json diagnostics() { return exchange({{"type", "diagnostics"}}); }

    // Polls until the state is no longer `from`; an upper bound only against a hang.
    json status_after(const std::string& from) {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        json current = status();
        while (current.value("state", "") == from && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            current = status();
        }
        // After a timeout this is still the old state, so callers must check what they get.
        return current;
    }

    // The stand-in's record: one line per start, "<pid> ok" or "<pid> rejected: …".
    std::vector<std::string> starts() {
        std::vector<std::string> lines;
        // Before the first start there is no file; the stream then fails to open and the result is
        // empty.
        std::ifstream in(record_ / "starts");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The client records its start a moment after the reply: waits for `count` lines
    // (an upper bound only against a hang), then returns them.
    std::vector<std::string> starts_when(std::size_t count) {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (starts().size() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return starts();
    }
    pid_t started_pid(std::size_t index = 0) {
        const auto lines = starts();
        // std::stol stops at the first non-digit, so "4321 ok" gives 4321. A start not recorded
        // yet gives -1.
        return index < lines.size() ? static_cast<pid_t>(std::stol(lines[index])) : -1;
    }

    const std::string catalog_url = "https://127.0.0.1:9/api/servers.json";
    // Declared before the paths built from it and before the daemon, so it is initialised first
    // and destroyed last, once the daemon object is gone.
    TempDir dir_;
    fs::path state_ = dir_ / "state";
    fs::path socket_ = dir_ / "zarnd.sock";
    fs::path record_ = dir_ / "record";
    Daemon daemon_;
};

}  // namespace zarn::e2e
