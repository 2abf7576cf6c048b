#include "daemon/socket/request_line.hpp"

#include <algorithm>

namespace zarn {

RequestLine::Progress RequestLine::add(std::string_view bytes) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
        // Too long already, before its line feed has come.
        if (pending_.size() + bytes.size() >= max_request_line || !keep(bytes)) return Progress::dropped;
        return Progress::incomplete;
    }
    bytes = bytes.substr(0, end + 1);
    if (pending_.size() + bytes.size() > max_request_line) return Progress::dropped;
    if (pending_.empty()) {
        line_ = bytes;  // whole in one read: nothing is kept
        return Progress::complete;
    }
    if (!keep(bytes)) return Progress::dropped;
    line_ = pending_;
    return Progress::complete;
}

bool RequestLine::keep(std::string_view bytes) {
    const std::size_t size = pending_.size() + bytes.size();
    if (size > pending_.capacity()) {
        // Doubling, as a string would, but never past the longest line; the budget is
        // charged with what is reserved.
        const std::size_t capacity = std::min(std::max(size, 2 * pending_.capacity()), max_request_line);
        if (!charge_.cover(capacity)) return false;
        pending_.reserve(capacity);
    }
    pending_.append(bytes);
    return true;
}

}  // namespace zarn
