// Costs of the server list: decoding a link, rendering the tunnel client's document,
// the "servers" reply and an import with 10,000 stored servers, in process and through
// a real zarnd. Baselines in the same run: a "status" exchange (the socket's floor) and
// a bare save of the same list (the disk's floor under an import).

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_daemon.hpp"
#include "core/access_link.hpp"
#include "core/protocol.hpp"
#include "core/runtime_options.hpp"
#include "core/tunnel_config.hpp"
#include "daemon/store/server_store.hpp"
#include "support/link_builder.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_dir.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::KeyedPayload;
using testing::TagLengthPayload;
using testing::tt_link;

constexpr int stored_count = 10'000;

std::string link_for(int i) {
    const std::string host = "server-" + std::to_string(i) + ".example";
    return tt_link(TagLengthPayload{{1, host},
                                    {2, "10.20.30.40:443"},
                                    {5, "user"},
                                    {6, "password-" + std::to_string(i)},
                                    {7, "2031-01-01"},
                                    {8, "subscription"},
                                    {9, "user-id"}});
}

// A state directory holding 10,000 imported servers, removed at the end.
class FilledStateDir {
public:
    FilledStateDir() {
        fs::create_directories(root_ / "state");
        ServersFile file;
        file.active = 0;
        for (int i = 0; i < stored_count; ++i) file.servers.push_back(*parse_tt_link(link_for(i)));
        std::ofstream(servers_path(state()), std::ios::binary) << encode_servers_file(file);
    }
    fs::path state() const { return root_ / "state"; }
    const fs::path& root() const { return root_.path(); }

private:
    zarn::testing::TempDir root_{zarn::testing::TempDir::Place::short_path};  // the daemon's socket goes here too
};

void BM_ParseTtLink(benchmark::State& state) {
    const std::string link =
        state.range(0) == 0
            ? tt_link(KeyedPayload{
                  {1, "vpn.example"}, {2, "10.0.0.1:443"}, {5, "alice"}, {6, "correct horse battery"}, {8, "sub-123"}})
            : link_for(7);
    for (auto _ : state) benchmark::DoNotOptimize(parse_tt_link(link));
    state.SetLabel(state.range(0) == 0 ? "keyed" : "tag-length");
}
BENCHMARK(BM_ParseTtLink)->Arg(0)->Arg(1);

void BM_RenderConfig(benchmark::State& state) {
    const Server server = *parse_tt_link(link_for(3));
    const ConnectOptions options{.anti_dpi = true, .smart_routing = true, .protocol = "quic"};
    for (auto _ : state) benchmark::DoNotOptimize(render_config(server, options));
}
BENCHMARK(BM_RenderConfig);

ServerStore store_in(const fs::path& state_dir) {
    return ServerStore{state_dir, std::make_shared<asio::thread_pool>(2), std::make_shared<AsyncMutex>()};
}

// What the daemon does for "servers": load the file, build the views, write the reply.
void BM_ServersReplyInProcess(benchmark::State& state) {
    const FilledStateDir dir;
    const ServerStore store = store_in(dir.state());
    for (auto _ : state) {
        auto file = testing::run_to_end(load_servers(store));
        benchmark::DoNotOptimize(
            encode_response(response::Servers{.active = file->active, .servers = server_views(*file)}));
    }
}
BENCHMARK(BM_ServersReplyInProcess)->Unit(benchmark::kMillisecond);

// Re-importing a stored server: load, find by key, replace, save atomically.
void BM_ImportInProcess(benchmark::State& state) {
    const FilledStateDir dir;
    const ServerStore store = store_in(dir.state());
    const std::string link = link_for(stored_count / 2);
    for (auto _ : state) {
        if (!testing::run_to_end(import_tt_link(store, link))) state.SkipWithError("import failed");
    }
}
BENCHMARK(BM_ImportInProcess)->Unit(benchmark::kMillisecond);

// The disk's share of an import: saving the same list and nothing else.
void BM_SaveOnlyBaseline(benchmark::State& state) {
    const FilledStateDir dir;
    const ServerStore store = store_in(dir.state());
    const ServersFile file = *testing::run_to_end(load_servers(store));
    for (auto _ : state) {
        if (!testing::run_to_end(save_servers(store, file))) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveOnlyBaseline)->Unit(benchmark::kMillisecond);

// ---- through a real zarnd ----

// zarnd over the filled state directory; connects never happen here.
struct RunningDaemon : bench::RunningDaemon {
    explicit RunningDaemon(const FilledStateDir& dir)
        : bench::RunningDaemon(dir.state(), dir.root() / "zarnd.sock", "/nonexistent") {}
};

void expect_reply(benchmark::State& state, const std::string& reply, std::string_view start) {
    if (!reply.starts_with(start) || !reply.ends_with("\n"))
        state.SkipWithError(("unexpected reply: " + reply.substr(0, 80)).c_str());
}

void BM_StatusExchangeBaseline(benchmark::State& state) {
    const FilledStateDir dir;
    const RunningDaemon daemon(dir);
    for (auto _ : state)
        expect_reply(state, bench::socket_exchange(daemon.socket(), "{\"type\":\"status\"}\n"), "{\"type\":\"status\"");
}
BENCHMARK(BM_StatusExchangeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServersExchange(benchmark::State& state) {
    const FilledStateDir dir;
    const RunningDaemon daemon(dir);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string reply = bench::socket_exchange(daemon.socket(), "{\"type\":\"servers\"}\n");
        expect_reply(state, reply, "{\"type\":\"servers\"");
        bytes = reply.size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ServersExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportExchange(benchmark::State& state) {
    const FilledStateDir dir;
    const RunningDaemon daemon(dir);
    const std::string request = "{\"type\":\"import\",\"link\":\"" + link_for(stored_count / 2) + "\"}\n";
    for (auto _ : state) expect_reply(state, bench::socket_exchange(daemon.socket(), request), "{\"type\":\"ok\"");
}
BENCHMARK(BM_ImportExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zarn

BENCHMARK_MAIN();
