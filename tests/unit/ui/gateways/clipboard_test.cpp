/*
 * Checks that copying text while no window exists fails, with a message that starts with "copy
 * failed: ".
 */
#include "ui/gateways/clipboard.hpp"

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

TEST(Clipboard, WithoutAWindowTheCopyFailsWithItsReason) {
    const auto copied = copy_to_clipboard("text");
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().starts_with("copy failed: ")) << copied.error();
}

}  // namespace
}  // namespace zarn::ui
