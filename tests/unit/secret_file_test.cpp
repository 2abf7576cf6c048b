/*
 * Checks that writing a secret leaves exactly the given bytes in a file only its owner can read,
 * whether the file is new or already there, and that a failed write reports the system's error
 * text. Each test works in a temporary directory of its own, made before it and removed after it.
 */
#include "secret_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarn {
namespace {

namespace fs = std::filesystem;

class SecretFile : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zarn-secret-file-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a buffer it can change.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat info{};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits: 0100600 becomes 0600.
        return info.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(SecretFile, NewFileIsOwnerOnlyWhateverTheUmask) {
    const fs::path path = dir_ / "config.toml";
    // A umask of 0 narrows nothing, so the 0600 must come from the writer. It belongs to the whole
    // process and is put back before an assertion can leave the test.
    const mode_t previous = ::umask(0);
    const auto written = write_secret_file(path, "password = \"s3cret\"\n");
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read(path), "password = \"s3cret\"\n");
}

TEST_F(SecretFile, ExistingFileIsRestrictedAndTruncated) {
    const fs::path path = dir_ / "servers.json";
    std::ofstream(path) << "a much longer earlier content that must not survive";
    fs::permissions(path, static_cast<fs::perms>(0644));
    ASSERT_EQ(mode_of(path), 0644u);

    ASSERT_TRUE(write_secret_file(path, "short").has_value());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read(path), "short");

    ASSERT_TRUE(write_secret_file(path, "").has_value());
    EXPECT_EQ(read(path), "");
}

TEST_F(SecretFile, LargeContentIsWrittenExactly) {
    std::string content;
    content.reserve(5u << 20);
    // Byte 0 is 0 and byte 256 is 1, so content shifted by 256 bytes shows. The 7 extra bytes keep
    // the size off a round block.
    for (std::size_t i = 0; content.size() < (5u << 20) + 7; ++i)
        content += static_cast<char>((i * 131 + i / 256) & 0xFF);  // every byte value, no period of 256
    const fs::path path = dir_ / "large";
    ASSERT_TRUE(write_secret_file(path, content).has_value());
    EXPECT_EQ(fs::file_size(path), content.size());
    // A plain comparison keeps a failure from printing megabytes.
    EXPECT_TRUE(read(path) == content);
}

TEST_F(SecretFile, FailuresCarryTheSystemsText) {
    fs::create_directory(dir_ / "a directory");
    struct Case {
        fs::path path;
        const char* message;
    };
    for (const Case& c : {Case{dir_ / "missing" / "config.toml", "No such file or directory"},
                          Case{dir_ / "a directory", "Is a directory"}}) {
        const auto written = write_secret_file(c.path, "x");
        ASSERT_FALSE(written.has_value()) << c.path;
        EXPECT_EQ(written.error().message, c.message);
    }
    // A missing parent directory is an error and is not created.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace zarn
