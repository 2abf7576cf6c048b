// The command typed for a launch outside the VPN: split as a shell reads it, with
// nothing ever run to do so.

#include "ui/gateways/app_launcher.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::ui {
namespace {

using Words = std::vector<std::string>;

// The variable's value holds a space, so an unquoted use must give two words and a quoted one a
// single word. Command substitution and unquoted shell operators are refused, while the same signs
// inside single quotes pass as plain text.
TEST(CommandWords, SplitAsAShellWouldAndRefuseWhatWouldRunOrCannotBeRead) {
    ::setenv("ZARN_TEST_WORD", "two words", 1);
    // A refused case has no words and names a fragment of its message; a case with words leaves
    // the fragment empty, and it is not looked at.
    struct Case {
        const char* typed;
        std::optional<Words> words;  // none: refused
        const char* refusal = "";    // a part of the message
    };
    const std::vector<Case> cases = {
        {"sleep 61", Words{"sleep", "61"}},
        {"  firefox   --new-window  ", Words{"firefox", "--new-window"}},
        {"sh -c 'echo a; echo b'", Words{"sh", "-c", "echo a; echo b"}},
        {R"(say "a b" c\ d)", Words{"say", "a b", "c d"}},
        {"echo $ZARN_TEST_WORD", Words{"echo", "two", "words"}},
        {"echo \"$ZARN_TEST_WORD\"", Words{"echo", "two words"}},
        {"echo '$(id)'", Words{"echo", "$(id)"}},
        {"echo $(id)", std::nullopt, "not run"},
        {"echo `id`", std::nullopt, "not run"},
        {"sleep 1; reboot", std::nullopt, "quote it"},
        {"cat a | sh", std::nullopt, "quote it"},
        {"sleep 1 &", std::nullopt, "quote it"},
        {"echo 'open", std::nullopt, "quote"},
        {"", std::nullopt, "type a command"},
        {"   ", std::nullopt, "type a command"},
    };
    for (const Case& c : cases) {
        const auto words = command_words(c.typed);
        if (c.words) {
            // The streamed text is evaluated only when the assertion fails, which is when there is
            // an error to read.
            ASSERT_TRUE(words) << c.typed << ": " << words.error();
            EXPECT_EQ(*words, *c.words) << c.typed;
        } else {
            ASSERT_FALSE(words) << c.typed;
            EXPECT_NE(words.error().find(c.refusal), std::string::npos) << c.typed << ": " << words.error();
        }
    }
    ::unsetenv("ZARN_TEST_WORD");
}

}  // namespace
}  // namespace zarn::ui
