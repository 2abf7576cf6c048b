#include "atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "secret_file.hpp"

namespace zarn {

Result<void> replace_secret_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    // The rename must not publish data that is still only in the page cache.
    if (auto written = write_secret_file(temporary, content, Durability::on_disk); !written) return written;
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(Error::system(std::error_code(errno, std::system_category())));
    return {};
}

}  // namespace zarn
