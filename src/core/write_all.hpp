#pragma once
// Writing a whole buffer to a descriptor, for the files the daemon and the GUI replace.

#include <string_view>

namespace zarn {

// Writes every byte of `content` to `fd`, going on after EINTR and short writes; 0 when
// done, else the errno of the first failure (EIO for a write that takes nothing, which
// would otherwise loop forever).
int write_all(int fd, std::string_view content);

}  // namespace zarn
