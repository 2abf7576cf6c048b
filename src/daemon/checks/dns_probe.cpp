#include "daemon/checks/dns_probe.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <net/if.h>
#include <sys/socket.h>

#include "core/async.hpp"

namespace zarn {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t header_size = 12;
constexpr std::byte response_bit{0x80};  // QR, in the first flags byte

std::uint16_t random_id() {
    std::random_device source;
    return static_cast<std::uint16_t>(source());
}

// Binds `socket` to `device` alone. An empty name would undo a binding and a long one
// would be cut to another device's name by the kernel: neither may send the query.
bool bind_to_device(asio::ip::udp::socket& socket, const std::string& device) {
    if (device.empty() || device.size() >= IFNAMSIZ || device.find('\0') != std::string::npos) return false;
    return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                        static_cast<socklen_t>(device.size())) == 0;
}

// Sends the query on the connected `socket` (so only datagrams from the server reach
// it) and reads until its answer comes; false on any error, a refused send included.
asio::awaitable<bool> query_and_answer(asio::ip::udp::socket socket, std::uint16_t id) {
    const std::vector<std::byte> query = root_ns_query(id);
    auto sending = socket.async_send(asio::buffer(query), use_tuple);
    auto [send_error, sent] = co_await std::move(sending);
    if (send_error || sent != query.size()) co_return false;
    // A header is all that is read; a longer answer is cut, which is enough.
    std::array<std::byte, 512> datagram{};
    for (;;) {
        auto receiving = socket.async_receive(asio::buffer(datagram), use_tuple);
        auto [error, got] = co_await std::move(receiving);
        if (error) co_return false;
        if (is_answer_to(std::span(datagram).first(got), id)) co_return true;
    }
}

}  // namespace

std::vector<std::byte> root_ns_query(std::uint16_t id) {
    // The header (an id, a standard query with recursion desired, one question and no
    // records), then the question: the root name, type NS, class IN.
    constexpr std::array<unsigned char, 17> message{0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
    std::vector<std::byte> query(message.size());
    std::ranges::transform(message, query.begin(), [](unsigned char c) { return std::byte{c}; });
    query[0] = static_cast<std::byte>(id >> 8u);
    query[1] = static_cast<std::byte>(id & 0xFFu);
    return query;
}

bool is_answer_to(std::span<const std::byte> datagram, std::uint16_t id) {
    if (datagram.size() < header_size) return false;
    const auto got_id = static_cast<std::uint16_t>(std::to_integer<unsigned>(datagram[0]) << 8u |
                                                   std::to_integer<unsigned>(datagram[1]));
    return got_id == id && (datagram[2] & response_bit) == response_bit;
}

asio::awaitable<bool> dns_answers_through(std::string device, asio::ip::address server,
                                          std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor);
    asio::error_code error;
    socket.open(server.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    if (error || !bind_to_device(socket, device)) co_return false;
    // Bound first: the route to the server is looked up through the device.
    socket.connect(asio::ip::udp::endpoint(server, 53), error);
    if (error) co_return false;

    asio::steady_timer timer(executor, limit);
    auto exchange = query_and_answer(std::move(socket), random_id());
    auto out_of_time = timer.async_wait(use_tuple);
    const auto first = co_await (std::move(exchange) || std::move(out_of_time));
    co_return first.index() == 0 && std::get<0>(first);
}

}  // namespace zarn
