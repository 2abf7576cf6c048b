#pragma once
// Hears of every change to nftables in the daemon's network namespace, whoever makes
// it: a netlink socket joined to the nf_tables group, which the kernel tells of each
// table, chain and rule added or removed. What changed is not read: any message is a
// reason to look at our table again, and so are messages lost to a full queue. Joining
// the group takes CAP_NET_ADMIN, as changing the firewall does.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/error.hpp"

namespace zarn {

class RulesetWatch {
public:
    // The socket, on `executor` (a strand: waits and reads are not shared between threads).
    static Result<RulesetWatch> open(const asio::any_io_executor& executor);

    // Until nftables changed, or `limit` passed; whether it changed. The messages queued
    // by then are read and dropped, so a burst (a flush and a reload) counts once, and
    // changes that come while the caller looks wake the next call at once.
    asio::awaitable<Result<bool>> next_change(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    explicit RulesetWatch(std::unique_ptr<asio::posix::stream_descriptor> socket) : socket_(std::move(socket)) {}
    // Reads all that is queued without waiting; whether anything (or a loss) was there.
    Result<bool> drain();

    std::unique_ptr<asio::posix::stream_descriptor> socket_;
};

}  // namespace zarn
