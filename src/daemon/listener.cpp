/*
 * Prepares a Unix socket at the given path and returns it already listening. Each step needs the
 * one before it, and the first failure returns an error, apart from removing the old file.
 */
#include "listener.hpp"

#include "runtime_options.hpp"

namespace zarn {
namespace fs = std::filesystem;
using asio::local::stream_protocol;

Result<stream_protocol::acceptor> open_listener(asio::any_io_executor executor, const fs::path& socket_path) {
    std::error_code error;
    // A bare name such as "zarn.sock" has no parent, so there is nothing to create.
    if (const fs::path parent = socket_path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);
        if (error)
            return fail(Error::from_system("cannot create socket directory " + display_path(parent), error));
    }
    // The error is ignored: if something stays at the path, bind reports it below.
    fs::remove(socket_path, error);  // a stale socket or any other file; missing is the usual case

    const std::string where = display_path(socket_path);
    stream_protocol::endpoint endpoint;
    // This constructor throws when the path is too long for a socket address; the catch turns that
    // into a Result.
    try {
        endpoint = stream_protocol::endpoint(socket_path.native());
    } catch (const std::system_error& too_long) {
        return fail(Error::from_system("cannot bind " + where, too_long.code()));
    }
    stream_protocol::acceptor acceptor(executor);
    if (acceptor.open(endpoint.protocol(), error); error) return fail(Error::from_system("cannot open a socket", error));
    if (acceptor.bind(endpoint, error); error) return fail(Error::from_system("cannot bind " + where, error));
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return fail(Error::from_system("cannot listen on " + where, error));
    // bind created the file under the umask; this sets exactly 0660.
    fs::permissions(socket_path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write,
                    fs::perm_options::replace, error);
    if (error) return fail(Error::from_system("cannot set the mode of " + where, error));
    return acceptor;
}

}  // namespace zarn
