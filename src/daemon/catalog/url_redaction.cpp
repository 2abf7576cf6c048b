/*
 * Masks the password in an address by finding the authority, then the last '@' in it, then the
 * first separator before that '@'. Nothing is decoded or validated, and an address lacking either
 * mark comes back unchanged.
 */
#include "daemon/catalog/url_redaction.hpp"

#include <algorithm>
#include <cctype>

namespace zarn {
namespace {

bool is_scheme(std::string_view text) {
    const auto scheme_char = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; };
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
           std::all_of(text.begin(), text.end(), scheme_char);
}

// Where the authority (user information, host and port) begins.
std::size_t authority_start(std::string_view url) {
    constexpr std::string_view separator = "://";
    if (const std::size_t scheme_end = url.find(separator);
        scheme_end != std::string_view::npos && is_scheme(url.substr(0, scheme_end)))
        return scheme_end + separator.size();
    return url.starts_with("//") ? 2 : 0;
}

// The first colon of the user information, literal or percent-encoded, and its length.
std::pair<std::size_t, std::size_t> password_separator(std::string_view userinfo) {
    // Without a literal colon this position is npos, so the loop searches the whole text. In
    // "a%3Ab:c" the encoded colon at 1 comes before the literal one at 5, giving {1, 3}.
    std::pair<std::size_t, std::size_t> found{userinfo.find(':'), 1};
    for (std::size_t at = userinfo.find('%'); at != std::string_view::npos && at < found.first;
         at = userinfo.find('%', at + 1)) {
        if (at + 2 < userinfo.size() && userinfo[at + 1] == '3' && (userinfo[at + 2] == 'A' || userinfo[at + 2] == 'a'))
            return {at, 3};
    }
    return found;
}

}  // namespace

std::string redact_url_password(std::string_view url) {
    const std::size_t start = authority_start(url);
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto [colon, length] = password_separator(url.substr(start, at));
    if (colon == std::string_view::npos) return std::string(url);
    std::string shown(url.substr(0, start + colon + length));
    shown += password_mask;
    shown += url.substr(start + at);
    return shown;
}

}  // namespace zarn
