#include "socket_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async.hpp"
#include "async_mutex.hpp"
#include "byte_budget.hpp"
#include "deadline_list.hpp"
#include "scratch_buffer.hpp"
#include "text.hpp"

namespace zarn {
using asio::local::stream_protocol;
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
    ByteBudget replies;
    const std::shared_ptr<DeadlineList> deadlines;
    // Taken by requests that read the whole server list outside the store's lock, so that
    // a crowd of them holds one list's worth of memory at a time, not one each.
    AsyncMutex list_reads;
};

// One accepted descriptor. It joins the event loop only when the client makes us wait:
// most requests arrive with the connection, and most replies fit the socket's buffer.
class Connection {
public:
    Connection(int descriptor, DeadlineList& deadlines) : descriptor_(descriptor), deadline_(deadlines) {}
    ~Connection() {
        deadline_.unwatch();  // first: a watched descriptor must stay open
        if (socket_) {
            std::error_code ignored;
            socket_->close(ignored);
        } else {
            ::close(descriptor_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int descriptor() const { return descriptor_; }
    void watch_until(Clock::time_point deadline) { deadline_.watch(descriptor_, deadline); }
    void unwatch() { deadline_.unwatch(); }
    bool expired() const { return deadline_.expired(); }

    // Until the descriptor is ready for `what`; false on an error or once the deadline has passed.
    asio::awaitable<bool> wait(stream_protocol::socket::wait_type what) {
        if (!socket_) {
            const auto executor = co_await asio::this_coro::executor;
            socket_.emplace(executor);
            std::error_code error;
            socket_->assign(stream_protocol(), descriptor_, error);
            if (error) {
                socket_.reset();
                co_return false;
            }
        }
        auto [error] = co_await socket_->async_wait(what, use_tuple);
        co_return !error && !expired();
    }

private:
    int descriptor_;
    std::optional<stream_protocol::socket> socket_;
    DeadlineList::Entry deadline_;
};

std::optional<IpcRequest> parse_line(std::string_view line) {
    // Not valid UTF-8, empty, not JSON or not a request: no reply, nothing logged.
    if (!is_valid_utf8(line)) return std::nullopt;
    Result<IpcRequest> request = parse_request(trim_unicode_space(line));
    if (!request) return std::nullopt;
    return std::move(*request);
}

// The request on the first line: the bytes through the first line feed, or to the end of
// the stream when none comes. Nothing (the connection is dropped unanswered) when the line
// is not a valid request, is longer than max_request_line, cannot be held within the
// request budget, or is not complete before the deadline.
asio::awaitable<std::optional<IpcRequest>> read_request(Connection& connection, Service& service,
                                                        Clock::time_point accepted) {
    // A line begun in an earlier read, held against the budget. A line that comes whole in
    // one read is parsed where it was read and holds nothing.
    std::string pending;
    BudgetCharge charge(service.requests);
    const auto keep = [&](std::string_view bytes) {
        const std::size_t size = pending.size() + bytes.size();
        if (size > pending.capacity()) {
            const std::size_t capacity = std::min(std::max(size, 2 * pending.capacity()), max_request_line);
            if (!charge.cover(capacity)) return false;
            pending.reserve(capacity);
        }
        pending.append(bytes);
        return true;
    };

    bool watched = false;
    for (;;) {
        const std::span<char> scratch = scratch_buffer();
        const ssize_t got = ::recv(connection.descriptor(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (got > 0) {
            std::string_view chunk(scratch.data(), static_cast<std::size_t>(got));
            const std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos) {
                // Too long already, before its line feed has come.
                if (pending.size() + chunk.size() >= max_request_line || !keep(chunk)) co_return std::nullopt;
                continue;
            }
            chunk = chunk.substr(0, end + 1);  // what follows the line is never read
            if (pending.size() + chunk.size() > max_request_line) co_return std::nullopt;
            if (pending.empty()) co_return parse_line(chunk);
            if (!keep(chunk)) co_return std::nullopt;
            co_return parse_line(pending);
        }
        if (got == 0) {
            // The end of the stream ends the line, unless it is our own shutdown at the deadline.
            if (connection.expired()) co_return std::nullopt;
            co_return parse_line(pending);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::nullopt;
        if (!watched) {
            connection.watch_until(accepted + service.limits.timeout);
            watched = true;
        }
        if (!co_await connection.wait(stream_protocol::socket::wait_read)) co_return std::nullopt;
    }
}

// Writes all of `reply`. What the socket does not take at once is kept, and only that,
// against the reply budget until the client has read it, for no longer than the deadline.
asio::awaitable<void> send_reply(Connection& connection, Service& service, std::string reply) {
    BudgetCharge charge(service.replies);
    std::string_view rest = reply;
    bool held = false;
    while (!rest.empty()) {
        const ssize_t sent = ::send(connection.descriptor(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;  // the client went away
        if (!held) {
            // A client that is not taking its reply while memory is short is dropped, as if
            // it had hung up.
            if (!charge.cover(rest.size())) co_return;
            reply = std::string(rest);
            rest = reply;
            connection.watch_until(Clock::now() + service.limits.timeout);
            held = true;
        }
        if (!co_await connection.wait(stream_protocol::socket::wait_write)) co_return;
    }
}

// Lists and diagnostics read the whole server list and take no lock while they do.
bool reads_whole_list(const IpcRequest& request) {
    return std::holds_alternative<request::Servers>(request) || std::holds_alternative<request::Diagnostics>(request);
}

// The reply line to `request`. Nothing of the answer but the reply is left when it is done.
asio::awaitable<std::string> answer(Service& service, IpcRequest request) {
    IpcResponse response = co_await service.state.handle(std::move(request));
    std::string reply = encode_response(response);
    reply.push_back('\n');
    co_return reply;
}

asio::awaitable<std::string> answer_in_turn(Service& service, IpcRequest request) {
    if (!reads_whole_list(request)) co_return co_await answer(service, std::move(request));
    const AsyncMutex::Guard turn = co_await service.list_reads.lock();
    co_return co_await answer(service, std::move(request));
}

// One exchange: read one request line, answer it, close.
asio::awaitable<void> serve(std::shared_ptr<Service> service, int descriptor, Clock::time_point accepted) {
    Connection connection(descriptor, *service->deadlines);
    std::optional<IpcRequest> request = co_await read_request(connection, *service, accepted);
    if (!request) co_return;
    connection.unwatch();  // the time spent answering is not the client's
    std::string reply = co_await answer_in_turn(*service, std::move(*request));
    co_await send_reply(connection, *service, std::move(reply));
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
        case EINTR:
            return true;
        default:
            return false;
    }
}

constexpr auto transient_accept_pause = std::chrono::milliseconds(50);
// Connections accepted in a row before the loop lets other work run.
constexpr std::size_t accept_burst = 64;

}  // namespace

asio::awaitable<Result<void>> accept_loop(stream_protocol::acceptor& acceptor, DaemonState state) {
    Result<SocketLimits> limits = SocketLimits::from_env();
    if (!limits) co_return fail(limits.error());
    co_return co_await accept_loop(acceptor, std::move(state), *limits);
}

asio::awaitable<Result<void>> accept_loop(stream_protocol::acceptor& acceptor, DaemonState state,
                                          SocketLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    const auto service = std::make_shared<Service>(std::move(state), limits, executor);
    const auto cannot_accept = [](const std::error_code& error) {
        return fail(Error::from_system("cannot accept connections", error));
    };
    // Accepting without blocking takes every queued connection for one wake-up.
    std::error_code error;
    acceptor.non_blocking(true, error);
    if (error == asio::error::bad_descriptor) co_return Result<void>{};
    if (error) co_return cannot_accept(error);

    asio::steady_timer pause(executor);
    std::vector<int> queued(accept_burst);
    for (;;) {
        // Everything queued is taken before any of it is read: the later a connection is
        // read, the likelier its request is there and no wait is needed.
        std::size_t taken = 0;
        int failure = 0;
        while (taken < queued.size()) {
            const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (descriptor < 0) {
                failure = errno;
                break;
            }
            queued[taken++] = descriptor;
        }
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < taken; ++i)
            asio::co_spawn(executor, serve(service, queued[i], now), asio::bind_executor(InlineExecutor{}, asio::detached));
        if (taken == queued.size()) {
            // More may be queued: let other work run first.
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            std::tie(error) = co_await acceptor.async_wait(stream_protocol::acceptor::wait_read, use_tuple);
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

}  // namespace zarn
