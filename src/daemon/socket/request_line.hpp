#pragma once
// The first line of a client connection, put together from what each read brought: the
// bytes through the first line feed, or everything up to the end of the stream when no
// line feed comes. Bytes after the line are never looked at.

#include <cstddef>
#include <string>
#include <string_view>

#include "daemon/socket/byte_budget.hpp"

namespace zarn {

// Longest request line served, line feed included; anything longer is dropped
// unanswered so that one client cannot make the daemon hold unbounded memory.
inline constexpr std::size_t max_request_line = 1024 * 1024 + 1;

class RequestLine {
public:
    enum class Progress { incomplete, complete, dropped };

    // Bytes kept from one read to the next are held against `budget`.
    explicit RequestLine(ByteBudget& budget) : charge_(budget) {}

    // Takes the bytes of one read. `complete`: line() is the line. `dropped`: the line is
    // longer than max_request_line, or keeping it would go over the budget.
    Progress add(std::string_view bytes);
    // The stream has ended: what came is the line.
    void finish() { line_ = pending_; }

    // When a line came whole in one read, this is a view of the bytes given to add(): it is
    // valid only as long as they are.
    std::string_view line() const { return line_; }

private:
    bool keep(std::string_view bytes);

    std::string pending_;  // a line begun in an earlier read
    BudgetCharge charge_;
    std::string_view line_;
};

}  // namespace zarn
