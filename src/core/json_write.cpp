/*
 * Appends JSON to one string while a stack keeps a flag per open container telling whether it is
 * still empty. Keys and values both go through before_value, which alone places commas and line
 * breaks. Begin and end calls must pair up, since the bracket kind is not checked.
 */
#include "core/json_write.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zarn::json {

Writer::Writer(int indent, std::size_t capacity) : indent_(indent) { out_.reserve(capacity); }

void Writer::new_line(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
    // A value after its key stays on that line and gets no comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;  // the document itself
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    // The stack's size is the depth: at indent 2 an item in a nested array starts after four
    // blanks.
    if (indent_ > 0) new_line(empty_.size());
}

void Writer::begin(char bracket) {
    before_value();
    out_ += bracket;
    empty_.push_back(true);
}

void Writer::end(char bracket) {
    // Read before the pop drops it. An empty container closes at once, as {} or [], even when
    // indented.
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (indent_ > 0 && !was_empty) new_line(empty_.size());
    out_ += bracket;
}

void Writer::begin_object() { begin('{'); }
void Writer::end_object() { end('}'); }
void Writer::begin_array() { begin('['); }
void Writer::end_array() { end(']'); }

void Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name, json_quoting);
    out_ += indent_ > 0 ? ": " : ":";
    after_key_ = true;
}

void Writer::text(std::string_view value) {
    before_value();
    append_quoted(out_, value, json_quoting);
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::number(std::uint64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::optional_text(const std::optional<std::string>& value) {
    if (value) text(*value);
    else null();
}

void Writer::optional_boolean(const std::optional<bool>& value) {
    if (value) boolean(*value);
    else null();
}

void Writer::optional_number(const std::optional<std::uint64_t>& value) {
    if (value) number(*value);
    else null();
}

}  // namespace zarn::json
