#include "daemon/firewall/ruleset_watch.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/unique_fd.hpp"

namespace zarn {
namespace {

using namespace asio::experimental::awaitable_operators;

Error system_error(const char* what, int code) {
    return Error::from_system(what, std::error_code(code, std::generic_category()));
}

// Reads what is queued on `fd` without waiting; whether anything (or a loss) was there.
Result<bool> drain_queue(int fd) {
    // A table's worth of messages is a few kilobytes; what does not fit is cut, which is
    // fine: only that something came counts.
    std::array<char, 16384> buffer{};
    bool changed = false;
    // Bounded: a firewall that changes without pause must not keep us here for ever.
    for (int read = 0; read < 4096; ++read) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) {
            changed = true;
        } else if (errno == ENOBUFS) {
            changed = true;  // the queue overflowed: messages were lost, so something changed
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return changed;
        } else if (errno != EINTR) {
            return fail(system_error("cannot read the nf_tables netlink group", errno));
        }
    }
    return changed;
}

}  // namespace

Result<RulesetWatch> RulesetWatch::open(const asio::any_io_executor& executor) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
    if (!fd) return fail(system_error("cannot open a netfilter netlink socket", errno));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(system_error("cannot bind the netfilter netlink socket", errno));
    const int group = NFNLGRP_NFTABLES;
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        return fail(system_error("cannot join the nf_tables netlink group", errno));
    auto socket = std::make_unique<asio::posix::stream_descriptor>(executor, fd.release());
    return RulesetWatch(std::move(socket));
}

Result<bool> RulesetWatch::drain() { return drain_queue(socket_->native_handle()); }

asio::awaitable<Result<bool>> RulesetWatch::next_change(std::optional<std::chrono::milliseconds> limit) {
    for (;;) {
        Result<bool> queued = drain();
        if (!queued || *queued) co_return queued;
        if (!limit) {
            auto [error] = co_await socket_->async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
            if (error) co_return fail(Error::from_system("cannot wait on the nf_tables netlink group", error));
            continue;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
        auto ready = socket_->async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
        auto out_of_time = timer.async_wait(use_tuple);
        auto first = co_await (std::move(ready) || std::move(out_of_time));
        if (first.index() == 1) co_return false;
        if (auto [error] = std::get<0>(first); error)
            co_return fail(Error::from_system("cannot wait on the nf_tables netlink group", error));
    }
}

}  // namespace zarn
