#include "json_write.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace zarn::json {
namespace {

// JSON string escaping: the quotation mark, the backslash and control characters;
// everything else as it is.
void append_escaped(std::string& out, std::string_view valid) {
    constexpr char hex[] = "0123456789abcdef";
    std::size_t start = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(valid, start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(valid, start);
}

}  // namespace

Writer::Writer(int indent, std::size_t capacity) : indent_(indent) { out_.reserve(capacity); }

void Writer::new_line(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;  // the document itself
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    if (indent_ > 0) new_line(empty_.size());
}

void Writer::begin(char bracket) {
    before_value();
    out_ += bracket;
    empty_.push_back(true);
}

void Writer::end(char bracket) {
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
    out_ += '"';
    append_escaped(out_, name);
    out_ += indent_ > 0 ? "\": " : "\":";
    after_key_ = true;
}

void Writer::text(std::string_view value) {
    before_value();
    out_ += '"';
    if (is_valid_utf8(value))
        append_escaped(out_, value);
    else
        append_escaped(out_, utf8_lossy(value));
    out_ += '"';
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
