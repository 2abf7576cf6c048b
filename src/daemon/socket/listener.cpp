#include "daemon/socket/listener.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace zarn {
namespace fs = std::filesystem;
using asio::local::stream_protocol;

namespace {

// Whether a live process accepts connections at `path`. Without blocking: a listener
// whose queue is full (EAGAIN) is alive too. Anything else (nothing there, a stale
// socket, a plain file) is not.
bool someone_listens(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    return errno == EAGAIN;
}

// The umask, for as long as it lives; the process has a single thread while it runs.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace

Result<stream_protocol::acceptor> open_listener(asio::any_io_executor executor, const fs::path& socket_path) {
    std::error_code error;
    if (const fs::path parent = socket_path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);
        if (error) return fail(Error::from_system("cannot create socket directory " + display_path(parent), error));
    }
    const std::string where = display_path(socket_path);
    // Replacing a live daemon's socket would leave two daemons fighting over one tunnel.
    if (someone_listens(socket_path)) return fail("another zarnd is already serving " + where);
    fs::remove(socket_path, error);  // a stale socket or any other file; missing is the usual case

    stream_protocol::endpoint endpoint;
    try {
        endpoint = stream_protocol::endpoint(socket_path.native());
    } catch (const std::system_error& too_long) {
        return fail(Error::from_system("cannot bind " + where, too_long.code()));
    }
    stream_protocol::acceptor acceptor(executor);
    if (acceptor.open(endpoint.protocol(), error); error)
        return fail(Error::from_system("cannot open a socket", error));
    {
        // Bound as owner-only from its first instant, so no other user can ever connect
        // to it before it gets its real mode below.
        const ScopedUmask owner_only(S_IXUSR | S_IRWXG | S_IRWXO);
        if (acceptor.bind(endpoint, error); error) return fail(Error::from_system("cannot bind " + where, error));
    }
    // The real mode before listening: nobody can connect until then, so nobody finds the
    // socket reachable yet still owner-only (a group member would be refused for nothing).
    // Never through a link: had someone swapped the path for one, root would change the
    // mode of whatever it points to.
    fs::permissions(socket_path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write,
                    fs::perm_options::replace | fs::perm_options::nofollow, error);
    if (error) return fail(Error::from_system("cannot set the mode of " + where, error));
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return fail(Error::from_system("cannot listen on " + where, error));
    return acceptor;
}

}  // namespace zarn
