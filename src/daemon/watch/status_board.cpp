/*
 * Finds changes by comparing the status at an access's end with a copy taken at its start, so an
 * undone edit alone publishes nothing.
 */
#include "daemon/watch/status_board.hpp"

#include <utility>

namespace zarn {

StatusBoard::Access::Access(AsyncMutex::Guard guard, StatusBoard* board)
    : guard_(std::move(guard)), board_(board), before_(board->status_) {}

StatusBoard::Access::Access(Access&& other) noexcept
    : guard_(std::move(other.guard_)),
      board_(std::exchange(other.board_, nullptr)),
      before_(std::move(other.before_)),
      servers_changed_(other.servers_changed_) {}

StatusBoard::Access::~Access() {
    // Null once moved from: only the new holder publishes.
    if (board_ == nullptr) return;
    StatusBoard& board = *board_;
    if (board.status_ == before_ && !servers_changed_) return;
    // Counted before update() copies it: revision 2 goes out as 3.
    if (servers_changed_) ++board.servers_revision_;
    ++board.seq_;
    board.feed_.publish(board.update());
}

// status_ is declared before feed_, so it is already filled when the first line is built from it.
StatusBoard::StatusBoard(ConnectionStatus initial)
    : status_(std::move(initial)), feed_(WatchUpdate{.status = status_, .seq = 0, .servers_revision = 0}) {}

asio::awaitable<StatusBoard::Access> StatusBoard::lock() { co_return Access(co_await mutex_.lock(), this); }

asio::awaitable<ConnectionStatus> StatusBoard::read() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return status_;
}

asio::awaitable<void> StatusBoard::servers_changed() {
    Access access = co_await lock();
    // Publishes when `access` is destroyed, even with the status unchanged.
    access.servers_changed();
}

}  // namespace zarn
