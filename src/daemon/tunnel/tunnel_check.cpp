#include "daemon/tunnel/tunnel_check.hpp"

#include <chrono>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <net/if.h>

#include "core/async.hpp"
#include "daemon/async/blocking.hpp"
#include "daemon/checks/dns_probe.hpp"
#include "daemon/checks/dns_verdict.hpp"
#include "daemon/checks/resolver_state.hpp"
#include "daemon/checks/traffic_judge.hpp"
#include "daemon/checks/tunnel_device.hpp"
#include "daemon/tunnel/connection_state.hpp"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto tick = 1s;
// A sleep of one second that took this long was a suspend, not a slow tunnel.
constexpr auto suspend_gap = 6s;
// Most of resolved's properties send no change signal: read them again this often.
constexpr auto dns_read_interval = 10s;
constexpr int probe_tries = 3;
constexpr auto probe_spacing = 3s;
constexpr std::string_view no_traffic_tail = "; no traffic through the tunnel for ";

// Runs on through a suspend, unlike the steady clock, so a gap in the loop shows.
std::chrono::nanoseconds since_boot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string without_stall(std::string message) {
    if (const std::size_t at = message.find(no_traffic_tail); at != std::string::npos) message.erase(at);
    return message;
}

// Sleeps for `delay`, woken by nothing: the loops here look at the client after each sleep.
asio::awaitable<void> sleep_for(Clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(use_tuple);
}

// Up to three queries, three seconds apart; true at the first answer.
asio::awaitable<bool> probe_round(std::string device, asio::ip::address target) {
    for (int attempt = 1; attempt <= probe_tries; ++attempt) {
        const auto started = Clock::now();
        auto asking = dns_answers_through(device, target, std::chrono::milliseconds(probe_spacing));
        if (co_await std::move(asking)) co_return true;
        // A query that failed at once (no route, refused) still waits its turn.
        const auto left = probe_spacing - (Clock::now() - started);
        if (attempt < probe_tries && left > Clock::duration::zero()) {
            auto waiting = sleep_for(left);
            co_await std::move(waiting);
        }
    }
    co_return false;
}

// What the check needs of the daemon's state each second.
struct Look {
    bool held = false;  // the client is still the held one and has not exited
    std::string state;
    bool rules_in_place = false;
};

asio::awaitable<Look> look_at(const DaemonState& state, const std::shared_ptr<ChildProcess>& process) {
    Look look;
    {
        auto slot = co_await state.child->lock();
        look.held = slot->process == process && !process->exit_status();
    }
    if (!look.held) co_return look;
    auto reading = state.status->read();
    const ConnectionStatus status = co_await std::move(reading);
    look.state = status.state;
    look.rules_in_place = state.kill_switch->in_place().has_value();
    co_return look;
}

// What the check has found, written into the status while the client is still held.
struct Findings {
    std::string_view traffic = traffic_states::unknown;
    std::string_view dns = dns_states::unknown;
    std::chrono::seconds silent{0};
};

asio::awaitable<bool> publish(const DaemonState& state, const std::shared_ptr<ChildProcess>& process,
                              const Findings& found) {
    auto slot = co_await state.child->lock();
    if (slot->process != process) co_return false;
    auto current = co_await state.status->lock();
    current->traffic = std::string(found.traffic);
    current->dns = std::string(found.dns);
    std::string message = without_stall(current->message);
    if (found.traffic == traffic_states::stalled) message += "; " + no_traffic_text(found.silent);
    current->message = std::move(message);
    co_return true;
}

// resolved's view, judged for the tunnel's link; where the probe goes when no address is set.
struct DnsLook {
    std::string_view dns = dns_states::unknown;
    std::vector<std::string> exposed;
    std::optional<asio::ip::address> tunnel_server;
    std::string trouble;  // why there is no verdict, for the event log
};

asio::awaitable<DnsLook> look_at_dns(const DaemonState& state, const std::string& device, bool rules_in_place) {
    DnsLook look;
    auto reading = run_blocking(*state.blocking, [] { return read_resolver_state(); });
    Result<ResolverState> resolver = co_await std::move(reading);
    if (!resolver) {
        look.trouble = resolver.error().one_line();
        co_return look;
    }
    const int index = static_cast<int>(::if_nametoindex(device.c_str()));
    DnsVerdict verdict = judge_dns(*resolver, index, rules_in_place);
    look.dns = verdict.dns;
    look.exposed = std::move(verdict.exposed);
    for (const std::string& server : tunnel_dns_servers(*resolver, index)) {
        std::error_code error;
        const asio::ip::address address = asio::ip::make_address(server, error);
        if (!error) {
            look.tunnel_server = address;
            break;
        }
    }
    co_return look;
}

std::string traffic_line(const Findings& found, const std::string& device, const std::string& target) {
    if (found.traffic == traffic_states::flowing) return fmt::format("traffic check: flowing through {}", device);
    if (found.traffic == traffic_states::stalled)
        return fmt::format("traffic check: stalled: {} through {} answered none of {} queries; {}", target, device,
                           probe_tries, no_traffic_text(found.silent));
    return fmt::format("traffic check: unknown on {}", device);
}

asio::awaitable<void> run_check(DaemonState state, CheckedClient client) {
    const std::shared_ptr<ChildProcess>& process = client.process;
    TrafficJudge judge;
    Findings published;
    std::optional<std::string> device;
    std::optional<asio::ip::address> resolver_server;
    std::optional<Clock::time_point> dns_read_at;
    std::string dns_read_for;  // the state and rules it was read for: a change reads again
    std::string dns_trouble;
    for (;;) {
        const auto boot_before = since_boot();
        auto sleeping = sleep_for(tick);
        co_await std::move(sleeping);
        const auto paused = since_boot() - boot_before;
        auto looking = look_at(state, process);
        const Look look = co_await std::move(looking);
        if (!look.held) co_return;
        if (paused >= suspend_gap) {
            judge.start_over();
            state.events->info(fmt::format("traffic check: starting over after a pause of {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(paused).count()));
        }
        if (!device) {
            device = tun_device_of(process->pid());
            if (!device) device = newest_tun_link(client.links_before);
            if (!device) continue;
            state.events->info(fmt::format("traffic check: the tunnel's device is {}", *device));
        }
        const std::optional<TunCounters> counters = read_tun_counters(*device);
        if (!counters) {
            state.events->warning(fmt::format("traffic check: the device {} has gone", *device));
            device.reset();
            judge.start_over();
            continue;
        }

        Findings found = published;
        const auto now = Clock::now();
        const std::string read_for = look.state + (look.rules_in_place ? "+rules" : "");
        if (!dns_read_at || read_for != dns_read_for || now - *dns_read_at >= dns_read_interval) {
            auto reading = look_at_dns(state, *device, look.rules_in_place);
            DnsLook dns = co_await std::move(reading);
            dns_read_at = now;
            dns_read_for = read_for;
            if (!resolver_server && dns.tunnel_server) judge.ask_probe();  // the first place to ask
            resolver_server = dns.tunnel_server;
            if (dns.trouble != dns_trouble && !dns.trouble.empty())
                state.events->info("DNS check: resolved cannot tell: " + dns.trouble);
            dns_trouble = dns.trouble;
            const bool connected = look.state == to_string(ConnectionState::connected);
            found.dns = connected ? dns.dns : dns_states::unknown;
            state.dns_findings->set(found.dns == dns_states::exposed ? std::move(dns.exposed)
                                                                     : std::vector<std::string>{});
        }

        std::string target_text;
        if (judge.observe(Clock::now(), *counters)) {
            const std::optional<asio::ip::address> target =
                state.tunnel_checks->probe_address ? state.tunnel_checks->probe_address : resolver_server;
            if (!target) {
                judge.no_probe_possible(Clock::now());
            } else {
                target_text = target->to_string();
                judge.probe_started();
                auto probing = probe_round(*device, *target);
                const bool answered = co_await std::move(probing);
                if (answered) {
                    judge.probe_answered(Clock::now());
                    if (const std::optional<TunCounters> after = read_tun_counters(*device))
                        judge.rebase(Clock::now(), *after);
                } else {
                    judge.probe_unanswered(Clock::now());
                }
            }
        }
        found.traffic = judge.verdict();
        found.silent = judge.silent_for(Clock::now());

        // A stall goes on being probed; each round that fails again restates how long it has
        // lasted in the status, but the log hears of the change only.
        const bool restated = found.traffic == traffic_states::stalled && !target_text.empty();
        if (found.traffic != published.traffic) {
            if (found.traffic == traffic_states::stalled)
                state.events->warning(traffic_line(found, *device, target_text));
            else state.events->info(traffic_line(found, *device, target_text));
        }
        if (found.dns != published.dns) {
            std::string line = fmt::format("DNS check: {}", found.dns);
            for (const std::string& exposed : state.dns_findings->exposed()) line += "; " + exposed;
            state.events->info(line);
        }
        if (found.traffic == traffic_states::stalled && client.reconnect) {
            // A failed client, as if it had exited: its supervisor reports it and recovery
            // takes over, the kill switch blocking throughout.
            client.verdict->stopped_because(no_traffic_text(found.silent));
            state.events->warning(fmt::format("traffic check: stopping TrustTunnel {} for a new one", process->pid()));
            process->kill();
            co_return;
        }
        if (found.traffic != published.traffic || found.dns != published.dns || restated) {
            auto writing = publish(state, process, found);
            if (!co_await std::move(writing)) co_return;
            published = found;
        }
    }
}

}  // namespace

std::string no_traffic_text(std::chrono::seconds silent) {
    return fmt::format("no traffic through the tunnel for {} s", silent.count());
}

void check_tunnel(asio::any_io_executor executor, DaemonState state, CheckedClient client) {
    asio::co_spawn(executor, run_check(std::move(state), std::move(client)), asio::detached);
}

}  // namespace zarn
