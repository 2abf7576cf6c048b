#include "core/printable_line.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(PrintableLine, KeepsWhatIsSeenAndNothingThatReordersHidesOrBreaksIt) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::string e_acute = "e\xcc\x81";  // e and a combining acute accent
    const std::string acute = "\xcc\x81";
    const Case cases[] = {
        {"plain text, \xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "plain text, \xc3\xa9t\xc3\xa9 \xe2\x9c\x93"},
        {"\x1b[31mred\x1b[0m\ttab\rcr\x07\x7f", "red tab cr"},
        {"c1\xc2\x85\xc2\x9b", "c1"},
        {"broken \xff", "broken \xef\xbf\xbd"},
        // An escape before a character that is not ASCII takes none of its bytes.
        {"a\x1b\x8a b\x1b\xc3\xa9", "a\xef\xbf\xbd b\xc3\xa9"},
        // Bidirectional controls (embeddings, overrides, isolates, marks) and invisible ones.
        {"a\xe2\x80\xae"
         "b\xe2\x80\xad"
         "c\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c"
         "d",
         "abcd"},
        {"x\xe2\x80\x8by\xe2\x80\x8d\xe2\x81\xa0z\xef\xbb\xbf\xc2\xad!", "xyz!"},
        // Line and paragraph separators would start a line in some viewers.
        {"one\xe2\x80\xa8two\xe2\x80\xa9three", "one two three"},
        // Combining marks: a few stack on a letter, a pile is cut.
        {e_acute + acute + acute, e_acute + acute + acute},
        {e_acute + acute + acute + acute + acute + "x" + acute, e_acute + acute + acute + "x" + acute},
    };
    for (const Case& c : cases) EXPECT_EQ(printable_line(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace zarn
