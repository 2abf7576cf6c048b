// A tunnel client that does nothing: zarn_connect_bench hands it to zarnd, which starts
// and kills it. It takes any arguments and waits in pause() until a signal ends it.
// When ZARN_BENCH_IDLE_PID_LOG names a file it first appends its PID there, so the
// benchmark knows when it runs and can check afterwards that it is gone.

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

int main() {
    if (const char* log = std::getenv("ZARN_BENCH_IDLE_PID_LOG")) {
        const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // One write per line: lines of several clients never interleave.
            const std::string line = std::to_string(::getpid()) + "\n";
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
            ::close(fd);
        }
    }
    for (;;) ::pause();
}
