#pragma once
// Writes JSON text directly, member by member, in the layout the suite uses: compact on
// the socket, two-space indented in files and in the control CLI's output. Records are
// written in their documented member order; nothing is built in between.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::json {

class Writer {
public:
    // `indent` spaces per level, or compact when 0.
    explicit Writer(int indent = 0, std::size_t capacity = 128);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next value belongs to member `name` of the open object.
    void key(std::string_view name);

    // Text is written as UTF-8; ill-formed sequences become U+FFFD, so the output is
    // always valid JSON whatever the text came from (paths are system bytes).
    void text(std::string_view value);
    void boolean(bool value);
    void number(std::uint64_t value);
    void null();
    void optional_text(const std::optional<std::string>& value);
    void optional_boolean(const std::optional<bool>& value);
    void optional_number(const std::optional<std::uint64_t>& value);

    std::string take() { return std::move(out_); }

private:
    void before_value();
    void begin(char bracket);
    void end(char bracket);
    void new_line(std::size_t depth);

    int indent_;
    std::string out_;
    std::vector<bool> empty_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace zarn::json
