// zarn_socket_load: N concurrent clients, each making M "status" exchanges against a
// daemon's Unix socket, every exchange on a fresh connection (the protocol allows only
// one per connection). Prints throughput, latency percentiles and failures, plus one
// RESULT line for scripts.
//
// Exit status: 0 when every exchange got a status reply, 1 when any failed, 2 on bad
// usage or setup.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>

namespace {

using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view request = "{\"type\":\"status\"}\n";
constexpr std::string_view expected_prefix = "{\"type\":\"status\"";
// A reply longer than this is a fault of the server, not something to buffer.
constexpr std::size_t reply_limit = 1 << 20;

// What one client saw. Each client owns its tally, so the hot path takes no lock;
// the tallies are merged once every thread has been joined.
struct Tally {
    std::vector<std::uint32_t> latencies_us;      // successful exchanges only
    std::map<std::string, std::size_t> failures;  // reason -> count
};

asio::awaitable<void> run_client(stream_protocol::endpoint endpoint, std::size_t exchanges, Tally& tally) {
    auto executor = co_await asio::this_coro::executor;
    std::string reply;  // reused so that steady state allocates nothing for replies
    tally.latencies_us.reserve(exchanges);
    auto fail = [&tally](std::string_view step, const std::error_code& error) {
        ++tally.failures[fmt::format("{}: {}", step, error.message())];
    };

    for (std::size_t i = 0; i < exchanges; ++i) {
        const auto start = Clock::now();
        stream_protocol::socket socket(executor);
        if (auto [error] = co_await socket.async_connect(endpoint, use_tuple); error) {
            fail("connect", error);
            continue;
        }
        if (auto [error, n] = co_await asio::async_write(socket, asio::buffer(request), use_tuple); error) {
            fail("write", error);
            continue;
        }
        reply.clear();
        auto [error, n] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(reply, reply_limit), '\n', use_tuple);
        // EOF before a line feed still delivers the reply, as the client library reads it.
        if (error && error != asio::error::eof) {
            fail("read", error);
            continue;
        }
        const auto end = Clock::now();
        if (!reply.starts_with(expected_prefix)) {
            ++tally.failures[reply.empty() ? "empty reply" : "reply is not a status reply"];
            continue;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
        tally.latencies_us.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(us, UINT32_MAX)));
    }
}

struct Phase {
    std::vector<Tally> tallies;
    double elapsed_s = 0;
    bool timed_out = false;
};

// Runs `clients` clients of `exchanges` exchanges each on `threads` threads and waits for
// them, but never past `deadline`: then the io_context is stopped and whatever did not
// finish counts as failed, so a stuck server cannot hang the tool.
Phase run_phase(const stream_protocol::endpoint& endpoint, std::size_t clients, std::size_t exchanges, unsigned threads,
                std::chrono::seconds deadline) {
    Phase phase;
    phase.tallies.resize(clients);
    asio::io_context io(static_cast<int>(threads));

    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t remaining = clients;
    Clock::time_point finished{};
    for (auto& tally : phase.tallies) {
        asio::co_spawn(io, run_client(endpoint, exchanges, tally), [&](std::exception_ptr thrown) {
            if (thrown) {
                try {
                    std::rethrow_exception(thrown);
                } catch (const std::exception& e) {
                    fmt::print(stderr, "zarn_socket_load: client stopped: {}\n", e.what());
                }
            }
            std::lock_guard lock(mutex);
            if (--remaining == 0) {
                finished = Clock::now();
                all_done.notify_all();
            }
        });
    }

    const auto start = Clock::now();
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    {
        std::unique_lock lock(mutex);
        if (!all_done.wait_until(lock, start + deadline, [&] { return remaining == 0; })) {
            phase.timed_out = true;
            finished = Clock::now();
        }
    }
    io.stop();
    for (auto& worker : workers) worker.join();
    phase.elapsed_s = std::chrono::duration<double>(finished - start).count();

    // Whatever neither succeeded nor failed was still pending when the deadline hit.
    for (auto& tally : phase.tallies) {
        std::size_t done = tally.latencies_us.size();
        for (const auto& [reason, count] : tally.failures) done += count;
        if (done < exchanges) tally.failures["unfinished at deadline"] += exchanges - done;
    }
    return phase;
}

// Nearest-rank percentile of sorted values.
std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Load a zarnd-style Unix socket with concurrent status exchanges."};
    std::string socket_path;
    std::size_t clients = 64;
    std::size_t exchanges = 200;
    std::size_t warmup = 10;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    unsigned deadline_s = 300;
    app.add_option("--socket", socket_path, "Unix socket of the server")->required();
    app.add_option("--clients", clients, "concurrent clients")->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
    app.add_option("--exchanges", exchanges, "timed exchanges per client")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}));
    app.add_option("--warmup", warmup, "untimed exchanges per client before the timed run");
    app.add_option("--threads", threads, "threads running the clients")->check(CLI::Range(1u, 256u));
    app.add_option("--deadline", deadline_s, "seconds after which a phase is abandoned")->check(CLI::Range(1u, 86400u));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help is not an error
    }

    stream_protocol::endpoint endpoint;
    try {
        endpoint = stream_protocol::endpoint(socket_path);
    } catch (const std::exception& e) {
        fmt::print(stderr, "zarn_socket_load: bad socket path {}: {}\n", socket_path, e.what());
        return 2;
    }
    const std::chrono::seconds deadline(deadline_s);

    fmt::print("zarn_socket_load: socket={} clients={} exchanges/client={} warmup/client={} threads={}\n", socket_path,
               clients, exchanges, warmup, threads);

    std::map<std::string, std::size_t> failures;
    if (warmup > 0) {
        // Warm-up failures still count: a server that drops them is not healthy.
        auto warm = run_phase(endpoint, clients, warmup, threads, deadline);
        for (auto& tally : warm.tallies)
            for (auto& [reason, count] : tally.failures) failures["warm-up " + reason] += count;
    }

    auto phase = run_phase(endpoint, clients, exchanges, threads, deadline);
    std::vector<std::uint32_t> latencies;
    latencies.reserve(clients * exchanges);
    for (auto& tally : phase.tallies) {
        latencies.insert(latencies.end(), tally.latencies_us.begin(), tally.latencies_us.end());
        for (auto& [reason, count] : tally.failures) failures[reason] += count;
    }
    std::sort(latencies.begin(), latencies.end());

    std::size_t failed = 0;
    for (const auto& [reason, count] : failures) failed += count;
    const std::size_t total = clients * exchanges;
    const double rate = phase.elapsed_s > 0 ? static_cast<double>(latencies.size()) / phase.elapsed_s : 0.0;
    const auto p50 = percentile(latencies, 0.50);
    const auto p90 = percentile(latencies, 0.90);
    const auto p99 = percentile(latencies, 0.99);
    const auto p999 = percentile(latencies, 0.999);
    const auto max = latencies.empty() ? 0u : latencies.back();

    fmt::print("  exchanges       {} ({} succeeded)\n", total, latencies.size());
    fmt::print("  elapsed         {:.3f} s{}\n", phase.elapsed_s, phase.timed_out ? " (deadline reached)" : "");
    fmt::print("  exchanges/s     {:.0f}\n", rate);
    fmt::print("  latency p50     {} us\n", p50);
    fmt::print("  latency p90     {} us\n", p90);
    fmt::print("  latency p99     {} us\n", p99);
    fmt::print("  latency p99.9   {} us\n", p999);
    fmt::print("  latency max     {} us\n", max);
    fmt::print("  failures        {}\n", failed);
    for (const auto& [reason, count] : failures) fmt::print("    {:>8}  {}\n", count, reason);
    fmt::print(
        "RESULT exchanges={} elapsed_s={:.3f} exchanges_per_sec={:.0f} p50_us={} p90_us={} p99_us={} p999_us={} "
        "max_us={} failures={}\n",
        total, phase.elapsed_s, rate, p50, p90, p99, p999, max, failed);
    return failed == 0 ? 0 : 1;
}
