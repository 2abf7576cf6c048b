#pragma once
// Whole files as text, read and written by the tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zarn::testing {

// The whole file; empty when it cannot be read (missing, say).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Through a temporary name, so that a program reading it while the test rewrites it
// never sees half of it.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(partial, path);
}

}  // namespace zarn::testing
