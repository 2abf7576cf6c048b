#pragma once
// The daemon's allowance of open descriptors.

namespace zarn {

// Raises the soft limit on open descriptors to the hard limit. Every client connection
// holds one, and the usual soft limit of 1024 lets a crowd of idle clients lock out the
// rest until their connections time out. Failing to raise it leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace zarn
