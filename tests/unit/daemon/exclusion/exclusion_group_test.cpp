#include "daemon/exclusion/exclusion_group.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/exclusion/exclusion_settings.hpp"
#include "support/temp_dir.hpp"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Lines as the kernel writes them: the mount point is the fifth field, the type after " - ".
constexpr const char* hybrid =
    "25 18 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:5 - cgroup2 cgroup2 rw\n"
    "27 25 0:24 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n";
constexpr const char* unified = "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* legacy_only = "27 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
constexpr const char* escaped = "31 22 0:26 / /mnt/my\\040groups rw - cgroup2 none rw\n";

TEST(ExclusionGroup, TheGroupIsFoundOnTheCgroup2MountAndNamedForNftWithTheDepthsItMayHave) {
    testing::TempDir dir;
    const auto mount_of = [&](const char* text) {
        const fs::path file = dir.path() / "mountinfo";
        std::ofstream(file) << text;
        return cgroup2_mount(file);
    };
    EXPECT_EQ(mount_of(hybrid).value(), "/sys/fs/cgroup/unified");
    EXPECT_EQ(mount_of(unified).value(), "/sys/fs/cgroup");
    EXPECT_EQ(mount_of(escaped).value(), "/mnt/my groups");
    const Result<fs::path> none = mount_of(legacy_only);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, no_cgroup2);

    const Result<ExclusionGroup> plain =
        nft_group(group_directory("/sys/fs/cgroup/unified", false, "zarn-exclude"), "/sys/fs/cgroup/unified");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path, "unified/zarn-exclude");
    EXPECT_EQ(plain->levels, (std::vector<int>{1, 2, 3, 4, 5}));
    const Result<ExclusionGroup> slice =
        nft_group(group_directory("/sys/fs/cgroup", true, "ignored"), "/sys/fs/cgroup");
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->path, "zarn.slice/zarn-exclude.slice");
    EXPECT_EQ(slice->levels.front(), 2);
    // nft looks below /sys/fs/cgroup only: a group elsewhere cannot be named to it.
    EXPECT_FALSE(nft_group("/mnt/my groups/zarn-exclude", "/mnt/my groups"));
}

TEST(ExclusionSettings, OnlyOnOrNothingLeavesItOnAndTheGroupIsOnePlainName) {
    struct Case {
        std::optional<std::string> exclusion;
        std::optional<std::string> group;
        bool enabled;
        std::string group_name;
        bool refused;
    };
    const Case cases[] = {
        {{}, {}, true, "zarn-exclude", false},
        {"on", "zarn-test-1", true, "zarn-test-1", false},
        {"off", {}, false, "zarn-exclude", false},
        {"OFF", {}, false, "zarn-exclude", true},  // not "on": the administrator's side wins
        {"0", {}, false, "zarn-exclude", true},
        {{}, "../escape", true, "zarn-exclude", true},
        {{}, "a/b", true, "zarn-exclude", true},
    };
    for (const Case& c : cases) {
        const ExclusionSettings settings = ExclusionSettings::from([&](const char* name) -> std::optional<std::string> {
            return std::string(name) == "ZARN_EXCLUSION" ? c.exclusion : c.group;
        });
        EXPECT_EQ(settings.enabled, c.enabled) << c.exclusion.value_or("-");
        EXPECT_EQ(settings.group_name, c.group_name) << c.group.value_or("-");
        EXPECT_EQ(settings.refused.has_value(), c.refused) << c.exclusion.value_or("-") << c.group.value_or("-");
    }
}

}  // namespace
}  // namespace zarn
