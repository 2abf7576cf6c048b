/*
 * Pins the complete text that exit_report builds from an Error, line breaks included.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ExitReport, LayoutDependsOnTheNumberOfCauses) {
    struct Case {
        Error error;
        const char* report;
    };
    // A single cause is listed without a number. With two, they are numbered from 0 in stored
    // order, and without causes the heading is dropped too.
    const Case cases[] = {
        {{"no server selected", {}}, "Error: no server selected\n"},
        {{"zarnd is not reachable at /s", {"No such file or directory"}},
         "Error: zarnd is not reachable at /s\n\nCaused by:\n    No such file or directory\n"},
        {{"top", {"middle", "bottom"}}, "Error: top\n\nCaused by:\n    0: middle\n    1: bottom\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_report(c.error), c.report);
}

}  // namespace
}  // namespace zarn
