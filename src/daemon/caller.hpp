#pragma once
// Who sent a request: the credentials the kernel recorded for the socket's peer when it
// connected (SO_PEERCRED), which a client cannot make up. Requests that act on a
// process decide by them.

#include <sys/types.h>

namespace zarn {

struct Caller {
    static constexpr uid_t unknown_user = static_cast<uid_t>(-1);

    uid_t uid = unknown_user;  // unknown_user when the kernel could not tell
    pid_t pid = 0;             // 0 when unknown

    bool is_root() const { return uid == 0; }
    bool operator==(const Caller&) const = default;
};

}  // namespace zarn
