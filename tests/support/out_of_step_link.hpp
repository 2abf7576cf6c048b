#pragma once
// A keyed access link that a tag-length reading takes out of step, so that part of its
// password reads as metadata there. Fixed data for the tests that show the password
// never comes back from the link's metadata.

#include <string>
#include <string_view>

#include "support/link_builder.hpp"

namespace zarn::testing {

inline constexpr std::string_view out_of_step_expires_at = "2030-01-01T00:00:00Z";
inline constexpr std::string_view out_of_step_user_id = "user-0042";

// Read as tag-length, the username's two-byte length starts the drift and the username's
// own bytes ("x?": tag 'x', 63 bytes) carry it on to the password's length byte. That
// reads as a tag (7, 8 or 9 for passwords of that length) whose length is the password's
// first character: '#' (35) keeps the value, the password's other characters first,
// inside the payload.
inline std::string out_of_step_link(std::string_view password) {
    std::string username(263, 'u');
    username.replace(134, 2, "x?");
    username.replace(199, 2, "x?");
    return tt_link(KeyedPayload{{1, "vpn.example.org"},
                                {4, "203.0.113.5:443"},
                                {5, username},
                                {6, password},
                                {7, out_of_step_expires_at},
                                {9, out_of_step_user_id}});
}

}  // namespace zarn::testing
