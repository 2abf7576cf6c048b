#pragma once
// Access links ("tt://..."): one line of text carrying a server's host, address,
// credentials and optional subscription data, as a base64 payload in one of two layouts.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/server.hpp"

namespace zarn {

struct AccessMetadata {
    std::optional<std::string> expires_at;
    std::optional<std::string> subscription_id;
    std::optional<std::string> user_id;

    bool operator==(const AccessMetadata&) const = default;
};

// The link payload decoder: the payload bytes of an access link. Trims surrounding white
// space (text that is not UTF-8 is left as is, and fails), strips every leading "tt://?",
// then "tt://", then "?", and reads the rest as base64 in any form
// decode_base64_any_form accepts.
Result<std::string> base64_decode(std::string_view link);

// The server a link describes, with `tt_link` set to the trimmed link. Fails with
// "tt link is not valid base64" or "tt payload is not recognized", never otherwise.
Result<Server> parse_tt_link(std::string_view link);

// Subscription data read back from a stored server's link, in the layout the link was
// parsed in: fields 7 to 9 of a keyed link, never re-read as tag-length; for any other
// link the tag-length entries as far as they go (a truncated last entry keeps what came
// before). Empty whenever the link is absent or unreadable.
AccessMetadata access_metadata(const Server& server);

}  // namespace zarn
