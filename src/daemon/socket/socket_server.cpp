#include "daemon/socket/socket_server.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/text.hpp"
#include "daemon/async/async_mutex.hpp"
#include "daemon/async/stop_signal.hpp"
#include "daemon/socket/byte_budget.hpp"
#include "daemon/socket/client_connection.hpp"
#include "daemon/socket/deadline_list.hpp"
#include "daemon/socket/reply_budget.hpp"
#include "daemon/socket/request_line.hpp"
#include "daemon/socket/scratch_buffer.hpp"
#include "daemon/socket/watch_serving.hpp"

namespace zarn {
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// What every connection shares. One DaemonState serves them all: the handlers take it by
// reference and copy what they keep.
struct Service {
    Service(DaemonState daemon, SocketLimits bounds, asio::any_io_executor executor)
        : state(std::move(daemon)),
          limits(bounds),
          requests(bounds.request_bytes),
          replies(bounds.reply_bytes),
          deadlines(std::make_shared<DeadlineList>(std::move(executor))) {}

    DaemonState state;
    const SocketLimits limits;
    ByteBudget requests;
    ReplyBudget replies;
    const std::shared_ptr<DeadlineList> deadlines;
    // Taken by requests that read the whole server list outside the store's lock, so that
    // a crowd of them holds one list's worth of memory at a time, not one each.
    AsyncMutex list_reads;
};

std::optional<IpcRequest> parse_line(std::string_view line) {
    // Not valid UTF-8, empty, not JSON or not a request: no reply, nothing logged.
    if (!is_valid_utf8(line)) return std::nullopt;
    Result<IpcRequest> request = parse_request(trim_unicode_space(line));
    if (!request) return std::nullopt;
    return std::move(*request);
}

// Reads what has arrived into `line`. `done`: line.line() is the request line, and may be
// a view of this thread's read buffer, valid until the caller next suspends.
Step read_available(const Connection& connection, RequestLine& line) {
    for (;;) {
        const std::span<char> scratch = scratch_buffer();
        const ssize_t got = ::recv(connection.descriptor(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (got > 0) {
            switch (line.add({scratch.data(), static_cast<std::size_t>(got)})) {
                case RequestLine::Progress::complete: return Step::done;
                case RequestLine::Progress::dropped: return Step::oversize;
                case RequestLine::Progress::incomplete: continue;
            }
        }
        if (got == 0) {
            // The end of the stream ends the line, unless it is our own shutdown at the deadline.
            if (connection.expired()) return Step::timed_out;
            line.finish();
            return Step::done;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Step::wait : Step::drop;
    }
}

// Lists and diagnostics read the whole server list and take no lock while they do.
bool reads_whole_list(const IpcRequest& request) {
    return std::holds_alternative<request::Servers>(request) || std::holds_alternative<request::Diagnostics>(request);
}

// A connect may take many seconds (it probes servers one after another), all of it for
// its client's reply: it is told when that client hangs up, so the work for nobody stops.
// Other requests are answered in moments, or share their work with others (a catalog
// sync), and are not watched: watching costs each connection a turn through the event loop.
bool answered_for_its_client_alone(const IpcRequest& request) {
    return std::holds_alternative<request::Connect>(request);
}

// One exchange: read one request line, answer it, close. Written as one coroutine, waiting
// only where the client makes it wait: each nested one would cost an allocation on every
// connection.
asio::awaitable<void> serve(std::shared_ptr<Service> service, int descriptor, Clock::time_point accepted) {
    Connection connection(descriptor, *service->deadlines);
    std::optional<IpcRequest> request;
    {
        RequestLine line(service->requests);
        Step step = read_available(connection, line);
        if (step == Step::wait) connection.watch_until(accepted + service->limits.timeout);
        while (step == Step::wait) {
            if (!co_await connection.wait(stream_protocol::socket::wait_read)) {
                if (connection.expired()) service->state.events->refused(Refusal::timed_out);
                co_return;
            }
            step = read_available(connection, line);
        }
        if (step == Step::oversize) service->state.events->refused(Refusal::oversize);
        if (step == Step::timed_out) service->state.events->refused(Refusal::timed_out);
        if (step != Step::done) co_return;
        request = parse_line(line.line());
        if (!request) {
            // A connection closed without a word (someone checking that we listen) is no request.
            if (!line.line().empty()) service->state.events->refused(Refusal::malformed);
            co_return;
        }
    }
    connection.unwatch();  // the time spent answering is not the client's, nor a watcher's wait

    std::string reply;
    if (std::holds_alternative<request::Watch>(*request)) {
        WatchFeed& feed = service->state.status->feed();
        std::expected<WatchFeed::Subscription, WatchFeed::Refusal> subscription =
            feed.subscribe(watcher_of(connection));
        if (subscription) {
            auto watching = serve_watch(connection, std::move(*subscription), feed, service->limits.timeout);
            co_await std::move(watching);
            co_return;
        }
        reply = encode_response(response::Error{.message = refusal_message(subscription.error())});
    } else {
        std::optional<AsyncMutex::Guard> turn;
        if (reads_whole_list(*request)) {
            AsyncMutex::Guard guard = co_await service->list_reads.lock();
            turn.emplace(std::move(guard));
        }
        std::shared_ptr<StopSignal> client_gone;
        if (answered_for_its_client_alone(*request)) {
            client_gone = std::make_shared<StopSignal>();
            const auto executor = co_await asio::this_coro::executor;
            connection.watch_hang_up(executor, client_gone);
        }
        // Gone before the reply is written: only the reply itself is held for a slow reader.
        IpcResponse response = co_await service->state.handle(std::move(*request), client_gone, caller_of(connection));
        if (client_gone) connection.end_hang_up_watch();
        reply = encode_response(response);
    }
    reply.push_back('\n');

    std::string_view rest = reply;
    Step step = write_available(connection, rest);
    if (step != Step::wait) co_return;
    // What the socket did not take is kept, and only that, against the reply budget. When
    // memory is short, the clients that have gone longest without taking any of theirs
    // are dropped to make room, as if they had hung up; this one too, should it come to
    // that while it does not read.
    ReplyBudget::Hold held(service->replies);
    if (!held.keep(descriptor, std::string(rest))) co_return;
    std::string().swap(reply);
    connection.watch_until(Clock::now() + service->limits.timeout);
    const auto write_rest = [&connection](std::string_view& left) { return write_available(connection, left); };
    while (step == Step::wait) {
        if (!co_await connection.wait(stream_protocol::socket::wait_write)) co_return;
        const std::optional<Step> written = held.write(write_rest);
        if (!written) co_return;  // cut to make room
        step = *written;
    }
    // Closing ends both directions: a second request on the connection is never read.
}

// Runs what it is given at once on the calling thread. A connection's task completes
// with nothing to do; posting that nothing would wake another thread for every connection.
struct InlineExecutor {
    template <typename Function>
    void execute(Function&& function) const {
        std::forward<Function>(function)();
    }
    // Posting asks for an executor that never runs work inside the call; this one's only
    // work is the task's empty completion, which may as well run there.
    InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    bool operator==(const InlineExecutor&) const noexcept { return true; }
};

// Accept failures that say "not now" rather than "never": running out of descriptors or
// buffers, or a client that gave up while queued. A burst of clients must not end the VPN daemon.
bool is_transient_accept_error(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR: return true;
        default: return false;
    }
}

constexpr auto transient_accept_pause = std::chrono::milliseconds(50);
// Connections a taker accepts (and serves, as far as it can) in a row before it lets
// queued work run: connections whose requests have just arrived, and the polling that
// finds them, wait behind a taker that keeps accepting. Longer runs fatten the tail.
constexpr int accept_burst = 4;

Result<void> cannot_accept(const std::error_code& error) {
    return fail(Error::from_system("cannot accept connections", error));
}

// Takes connections off the listening socket, each served at once on this thread until it
// must wait, and ends when the acceptor is closed (success) or accepting fails for good.
// It only reads the acceptor (its descriptor, and a wait that needs no state of its own
// once the acceptor is non-blocking), so two of them may share it.
asio::awaitable<Result<void>> take_connections(stream_protocol::acceptor& acceptor, std::shared_ptr<Service> service) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    int in_a_row = 0;
    for (;;) {
        const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            asio::co_spawn(executor, serve(service, descriptor, Clock::now()),
                           asio::bind_executor(InlineExecutor{}, asio::detached));
            if (++in_a_row == accept_burst) {
                in_a_row = 0;
                co_await asio::post(executor, asio::use_awaitable);
            }
            continue;
        }
        in_a_row = 0;
        const int failure = errno;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            auto [error] = co_await acceptor.async_wait(stream_protocol::acceptor::wait_read, use_tuple);
            // Closed (the daemon is stopping): the end of accepting, not a failure.
            if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
                co_return Result<void>{};
            if (error) co_return cannot_accept(error);
            continue;
        }
        if (failure == EBADF) co_return Result<void>{};  // closed between two accepts
        if (!is_transient_accept_error(failure))
            co_return cannot_accept(std::error_code(failure, asio::error::get_system_category()));
        pause.expires_after(transient_accept_pause);
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace

asio::awaitable<Result<void>> accept_loop(stream_protocol::acceptor& acceptor, DaemonState state, SocketLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    const auto service = std::make_shared<Service>(std::move(state), limits, executor);
    // Accepting without blocking: a wake-up takes every queued connection, and a taker never
    // blocks its thread.
    std::error_code error;
    acceptor.non_blocking(true, error);
    if (error == asio::error::bad_descriptor) co_return Result<void>{};
    if (error) co_return cannot_accept(error);

    // Two takers: while one is serving, or has lost its thread for a moment, the other goes
    // on accepting, as two blocking threads would.
    auto one = take_connections(acceptor, service);
    auto other = take_connections(acceptor, service);
    auto both = std::move(one) && std::move(other);
    auto [first, second] = co_await std::move(both);
    if (!first) co_return first;
    co_return second;
}

}  // namespace zarn
