/*
 * Raises the soft descriptor limit as far as an unprivileged process may, keeping the hard limit
 * unchanged.
 */
#include "daemon/socket/descriptor_limit.hpp"

#include <sys/resource.h>

namespace zarn {

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zarn
