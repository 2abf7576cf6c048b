#pragma once
// The document the tunnel client reads (its -c file): fixed text with the chosen
// server's endpoint, credentials and the connect options filled in.

#include <string>

#include "core/protocol.hpp"
#include "core/server.hpp"

namespace zarn {

std::string render_config(const Server& server, const ConnectOptions& options);

}  // namespace zarn
