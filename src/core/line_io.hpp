#pragma once
// Reading one protocol line: bytes up to and including the first line feed, or to the
// end of the stream when none comes. Shared by both ends of the socket protocol.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace zarn {

struct LineRead {
    std::error_code error;  // empty when a line (possibly empty) was read
    std::string line;       // without anything after the first line feed
};

// `limit` caps the bytes held (line feed included); a longer line fails with
// asio::error::not_found, so a peer cannot make us hold more than that.
template <typename Stream>
asio::awaitable<LineRead> read_line(Stream& stream, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::string buffer;
    auto [error, length] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, limit), '\n', use_tuple);
    if (error == asio::error::eof) {
        // No line feed before the end of the stream: what came is the line.
        co_return LineRead{{}, std::move(buffer)};
    }
    if (error) co_return LineRead{error, {}};
    buffer.resize(length);
    co_return LineRead{{}, std::move(buffer)};
}

}  // namespace zarn
