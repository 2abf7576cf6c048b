/*
 * Reads what the kernel shows about a process under /proc: its name, owners, PID namespace depth
 * and cgroup, and how many Internet sockets it holds. Both entry points take the proc directory as
 * a parameter and keep nothing between calls. Since a process can end at any moment, entries that
 * vanish are skipped or reported as no process.
 */
#include "daemon/exclusion/process_facts.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace zarn {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> number_of(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12a" stops early, and empty or overflowing text sets an
    // error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uid_t> uid_of(std::string_view text) {
    const std::optional<std::uint64_t> value = number_of(text);
    // Refused rather than cut down: 4294967296 cast to a 32-bit uid_t would become 0, which is
    // root.
    if (!value || *value > static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(*value);
}

// The inodes of the sockets that cannot carry Internet traffic: local and netlink ones.
// Their tables list every such socket; the Internet tables leave out one made and not
// yet bound or connected, which is the very socket that keeps its route.
std::set<std::uint64_t> local_inodes(const fs::path& net_dir) {
    std::set<std::uint64_t> inodes;
    const struct {
        const char* table;
        int column;  // of the inode, counted from 0
    } tables[] = {{"unix", 6}, {"netlink", 9}};
    for (const auto& [table, column] : tables) {
        // A table that cannot be opened adds no inodes, so its sockets are then counted as
        // Internet ones.
        std::ifstream in(net_dir / table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string word;
            // Leaves the wanted column in word: for column 6 the loop reads seven words and keeps
            // the seventh.
            for (int at = 0; at <= column && words >> word; ++at) {}
            if (auto inode = number_of(word)) inodes.insert(*inode);
        }
    }
    return inodes;
}

}  // namespace

Result<ProcessFacts> read_process(pid_t pid, const fs::path& proc) {
    const fs::path dir = proc / std::to_string(pid);
    std::ifstream status(dir / "status");
    if (pid <= 0 || !status) return fail(fmt::format("no process {}", pid));
    ProcessFacts facts;
    bool uids = false;
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Name:")) {
            const std::size_t start = line.find_first_not_of(" \t", 5);
            facts.name = start == std::string::npos ? "" : line.substr(start);
        } else if (line.starts_with("NSpid:")) {
            std::istringstream words(line.substr(6));
            std::string word;
            int count = 0;
            while (words >> word) ++count;
            // One number is listed for each nested PID namespace, so "NSpid: 4242 7" gives 2, and
            // exclude() refuses a caller with more than 1.
            facts.pid_namespaces = std::max(count, 1);
        } else if (line.starts_with("Uid:")) {
            std::istringstream words(line.substr(4));
            std::string real, effective, saved;
            words >> real >> effective >> saved;
            const auto r = uid_of(real), e = uid_of(effective), s = uid_of(saved);
            // All three are taken or none, so an ownership check never sees a half-read set.
            if (r && e && s) {
                facts.real_uid = *r, facts.effective_uid = *e, facts.saved_uid = *s;
                uids = true;
            }
        }
    }
    if (!uids) return fail(fmt::format("no process {}", pid));  // gone while it was read
    std::ifstream groups(dir / "cgroup");
    while (std::getline(groups, line)) {
        // The cgroup v2 entry has hierarchy 0 and no controllers: "0::/zarn.slice" is kept as
        // "/zarn.slice", the leading slash being what exclude() compares with.
        if (line.starts_with("0::")) facts.cgroup = line.substr(3);
    }
    return facts;
}

std::optional<int> inet_socket_count(pid_t pid, const fs::path& proc) {
    const fs::path dir = proc / std::to_string(pid);
    std::error_code error;
    fs::directory_iterator fds(dir / "fd", error);
    // No value means the descriptors could not be listed, which sockets_note words differently
    // from a count of 0.
    if (error) return std::nullopt;
    // A set, because several descriptors may refer to one socket.
    std::set<std::uint64_t> held;
    for (const fs::directory_entry& entry : fds) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error) continue;  // closed meanwhile
        const std::string text = target.string();
        if (text.starts_with("socket:[") && text.ends_with("]")) {
            // "socket:[12345]" has 14 characters: 8 before the number and 1 after leave 5,
            // "12345".
            if (auto inode = number_of(std::string_view(text).substr(8, text.size() - 9))) held.insert(*inode);
        }
    }
    if (held.empty()) return 0;
    // Read through the process's own net directory, as it may be in another network namespace than
    // the daemon.
    const std::set<std::uint64_t> local = local_inodes(dir / "net");
    int count = 0;
    // Whatever neither table lists is counted: of inodes 11, 12 and 13 with 12 local, the answer
    // is 2.
    for (const std::uint64_t inode : held) count += local.contains(inode) ? 0 : 1;
    return count;
}

}  // namespace zarn
