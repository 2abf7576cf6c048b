// What folding a 10,000-entry catalog into 10,000 stored servers costs through the index
// of keys, against two linear searches for each entry's key in the same run: the rules
// as they read (every comparison computes the stored server's key again) and a stricter
// one that computes each key once, so that only the lookup differs. Half the catalog
// refreshes stored servers spread over the whole list, half is new. Every merge's result
// is compared with the linear search's, untimed. The copy of the inputs each merge
// consumes is made outside the timed part, and measured on its own.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "daemon/catalog/catalog_merge.hpp"

namespace zarn {
namespace {

constexpr int stored_count = 10'000;
constexpr int catalog_count = 10'000;

const char* const regions[] = {"de-fra", "nl-ams", "us-nyc", "sg-sin", "jp-tyo", "br-sao", "gb-lon", "fi-hel"};

std::string host_for(int i, const char* kind) {
    return fmt::format("{}-{:04}.{}.zarn-vpn.example", regions[i % 8], i, kind);
}

// IPv4 without a port, IPv4 with one and bracketed IPv6 with one, mixed.
std::string address_for(int i, int block) {
    switch (i % 3) {
        case 0: return fmt::format("10.{}.{}.{}", block, i / 256, i % 256);
        case 1: return fmt::format("172.{}.{}.{}:8443", 16 + block, i / 256, i % 256);
        default: return fmt::format("[2001:db8:{:x}::{:x}]:443", block, i);
    }
}

ServersFile stored_list() {
    ServersFile file{.active = 0, .servers = {}};
    file.servers.reserve(stored_count);
    for (int i = 0; i < stored_count; ++i) {
        Server server;
        server.name = fmt::format("{} #{}", regions[i % 8], i);
        server.host = host_for(i, "nodes");
        server.address = address_for(i, 1);
        server.username = fmt::format("user-{:08x}", i * 2654435761u);
        server.password = fmt::format("pw-{:016x}", i * 11400714819323198485ull);
        server.smart_routing = true;
        server.anti_dpi = false;
        server.tt_link = fmt::format("tt://AQ{:032x}", i * 11400714819323198485ull);
        server.expires_at = "2031-01-01T00:00:00Z";
        server.subscription_id = fmt::format("sub-{:06}", i);
        server.user_id = fmt::format("uid-{:06}", i);
        file.servers.push_back(std::move(server));
    }
    return file;
}

// Even entries name every other stored server (some in upper case), odd ones are new;
// the order is shuffled as a catalog's would be.
RemoteServersFile catalog_list() {
    RemoteServersFile catalog;
    catalog.servers.reserve(catalog_count);
    for (int i = 0; i < catalog_count; ++i) {
        const bool known = i % 2 == 0;
        std::string host = known ? host_for(i, "nodes") : host_for(i, "edge");
        if (known && i % 10 == 0)
            std::ranges::transform(host, host.begin(),
                                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        catalog.servers.push_back(RemoteServer{
            .name = fmt::format("{} {}", regions[i % 8], i),
            .host = std::move(host),
            .address = address_for(i, known ? 1 : 2),
            .username = i % 4 < 2 ? std::optional<std::string>(fmt::format("cat-{}", i)) : std::nullopt,
            .password = i % 4 < 2 ? std::optional<std::string>(fmt::format("cat-pw-{}", i)) : std::nullopt,
            .protocol = i % 3 == 0 ? "quic" : "http2",
            .smart_routing = i % 5 != 0,
            .anti_dpi = i % 7 == 0 ? std::nullopt : std::optional<bool>(true),
        });
    }
    std::ranges::shuffle(catalog.servers, std::mt19937(7));
    return catalog;
}

const ServersFile& stored_input() {
    static const ServersFile file = stored_list();
    return file;
}
const RemoteServersFile& catalog_input() {
    static const RemoteServersFile catalog = catalog_list();
    return catalog;
}

// The same rules with a linear search for the first stored server with the key. Each
// record's key is computed once, as the indexed merge does, so that only the way of
// finding the match differs.
MergeCounts cached_key_linear_merge(ServersFile& file, RemoteServersFile catalog) {
    std::vector<Server>& servers = file.servers;
    std::vector<std::string> keys;
    keys.reserve(servers.size() + catalog.servers.size());
    for (const Server& server : servers) keys.push_back(server_key(server));
    MergeCounts counts;
    for (RemoteServer& entry : catalog.servers) {
        std::optional<Server> fresh = std::move(entry).into_server();
        if (!fresh) continue;
        std::string key = server_key(*fresh);
        const auto found = std::ranges::find(keys, key);
        if (found == keys.end()) {
            keys.push_back(std::move(key));
            servers.push_back(std::move(*fresh));
            ++counts.added;
            continue;
        }
        refresh_from_catalog(servers[static_cast<std::size_t>(found - keys.begin())], std::move(*fresh));
        ++counts.updated;
    }
    if (!servers.empty() && (!file.active || *file.active >= servers.size())) file.active = 0;
    return counts;
}

// The same rules as they read, as the unit test's reference has them: every comparison
// computes the stored server's key again.
MergeCounts plain_linear_merge(ServersFile& file, RemoteServersFile catalog) {
    std::vector<Server>& servers = file.servers;
    MergeCounts counts;
    for (RemoteServer& entry : catalog.servers) {
        std::optional<Server> fresh = std::move(entry).into_server();
        if (!fresh) continue;
        const std::string key = server_key(*fresh);
        const auto found =
            std::ranges::find_if(servers, [&](const Server& server) { return server_key(server) == key; });
        if (found == servers.end()) {
            servers.push_back(std::move(*fresh));
            ++counts.added;
            continue;
        }
        refresh_from_catalog(*found, std::move(*fresh));
        ++counts.updated;
    }
    if (!servers.empty() && (!file.active || *file.active >= servers.size())) file.active = 0;
    return counts;
}

// What every merge must produce, from the linear search with keys computed once; half
// the catalog added, half refreshing.
struct Expected {
    ServersFile file;
    MergeCounts counts;
};
const Expected& expected() {
    static const Expected result = [] {
        Expected merged{.file = stored_input(), .counts = {}};
        merged.counts = cached_key_linear_merge(merged.file, catalog_input());
        return merged;
    }();
    return result;
}

using Clock = std::chrono::steady_clock;

// Times `merge` alone: the copy of the inputs it consumes is made before the clock
// starts, and its result is compared with the expected one after the clock stops.
template <typename Merge>
void time_merge(benchmark::State& state, Merge merge) {
    const MergeCounts half{.added = catalog_count / 2, .updated = catalog_count / 2};
    if (expected().counts != half) {
        state.SkipWithError(("the inputs do not split in half: " + merge_summary(expected().counts)).c_str());
        return;
    }
    for (auto _ : state) {
        ServersFile file = stored_input();
        RemoteServersFile catalog = catalog_input();
        const auto start = Clock::now();
        const MergeCounts counts = merge(file, std::move(catalog));
        const auto stop = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (counts != expected().counts || file != expected().file) {
            state.SkipWithError(
                ("merged list differs from the linear search's; counts " + merge_summary(counts)).c_str());
            break;
        }
    }
}

void BM_IndexedMerge(benchmark::State& state) { time_merge(state, merge_catalog); }
BENCHMARK(BM_IndexedMerge)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CachedKeyLinearMerge(benchmark::State& state) { time_merge(state, cached_key_linear_merge); }
BENCHMARK(BM_CachedKeyLinearMerge)->Unit(benchmark::kMillisecond)->UseManualTime();

// One record's key, the work both merges do for every record.
void BM_ServerKey(benchmark::State& state) {
    const Server& server = stored_input().servers[1234];
    for (auto _ : state) benchmark::DoNotOptimize(server_key(server));
}
BENCHMARK(BM_ServerKey);

// About 20 s for one merge on a 2-core machine: run once, whatever the repetitions asked.
void BM_PlainLinearMerge(benchmark::State& state) { time_merge(state, plain_linear_merge); }
BENCHMARK(BM_PlainLinearMerge)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(1);

// Baseline: the copy of both inputs that each merge above is given, untimed there.
void BM_CopyInputsBaseline(benchmark::State& state) {
    for (auto _ : state) {
        ServersFile file = stored_input();
        RemoteServersFile catalog = catalog_input();
        benchmark::DoNotOptimize(file);
        benchmark::DoNotOptimize(catalog);
    }
}
BENCHMARK(BM_CopyInputsBaseline)->Unit(benchmark::kMillisecond);

// The console output as usual, each benchmark's median (or its only run) kept for the
// summary of the targets.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single) millis_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // False when a benchmark failed or a target is missed; true when met or when a
    // figure is missing (a filter left it out).
    bool print_summary() const {
        if (failed_) return false;
        const auto get = [this](const char* name) -> std::optional<double> {
            const auto found = millis_.find(name);
            return found == millis_.end() ? std::nullopt : std::optional<double>(found->second);
        };
        const auto indexed = get("BM_IndexedMerge");
        if (!indexed) return true;
        std::printf("\nmerge of %d entries into %d servers (medians, ms): indexed %.2f\n", catalog_count, stored_count,
                    *indexed);
        if (const auto linear = get("BM_CachedKeyLinearMerge"))
            std::printf("  linear search, keys computed once:  %9.1f  (%.1fx the indexed)\n", *linear,
                        *linear / *indexed);
        const auto plain = get("BM_PlainLinearMerge");
        if (!plain) return true;
        std::printf("  linear search, key per comparison:  %9.1f  (%.0fx the indexed)\n", *plain, *plain / *indexed);
        const bool met = *plain / *indexed >= 20 && *indexed < 50;
        std::printf("target (at least 20x the plain linear search, under 50 ms): %s\n", met ? "met" : "MISSED");
        return met;
    }

private:
    std::map<std::string, double, std::less<>> millis_;
    bool failed_ = false;
};

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zarn::SummaryReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                           : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool met = reporter.print_summary();
    benchmark::Shutdown();
    return met ? 0 : 1;
}
