/*
 * Sends one sample document through Writer in the compact and the two-space layout and compares
 * the whole text, so a change in separators, escapes or line breaks shows up.
 */
#include "core/json_write.hpp"

#include <gtest/gtest.h>

namespace zarn::json {
namespace {

// Nested and empty containers, every escape, in both layouts.
std::string sample(int indent) {
    Writer out(indent);
    out.begin_object();
    out.key("text"), out.text("q\" b\\ \b\f\n\r\t \x01\x1f \x7f é");
    // The literal is split because "\xff" directly followed by b would be read as one longer hex
    // escape. A lone 0xFF is not UTF-8 and comes out as U+FFFD.
    out.key("broken"), out.text(
                           "a\xff"
                           "b");
    out.key("list");
    out.begin_array();
    // This is 2^64 - 1, which a double could not hold exactly.
    out.number(18446744073709551615ULL);
    out.begin_object();
    out.end_object();
    out.begin_array();
    out.end_array();
    out.optional_boolean(std::nullopt);
    out.end_array();
    out.key("empty");
    out.begin_array();
    out.end_array();
    out.end_object();
    return out.take();
}

TEST(JsonWriter, WritesCompactAndIndentedLayouts) {
    EXPECT_EQ(sample(0),
              "{\"text\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f é\",\"broken\":\"a\xEF\xBF\xBD"
              "b\","
              "\"list\":[18446744073709551615,{},[],null],\"empty\":[]}");
    // Empty containers stay on one line as {} and [] even in the indented layout.
    EXPECT_EQ(sample(2),
              "{\n"
              "  \"text\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f é\",\n"
              "  \"broken\": \"a\xEF\xBF\xBD"
              "b\",\n"
              "  \"list\": [\n"
              "    18446744073709551615,\n"
              "    {},\n"
              "    [],\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": []\n"
              "}");
}

}  // namespace
}  // namespace zarn::json
