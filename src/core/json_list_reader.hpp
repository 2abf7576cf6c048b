#pragma once
// Streaming reader for the suite's list documents (servers.json, the catalog): an
// object whose one array member holds the records. Values go straight from the parser
// into the records, without a document tree in between: a list of ten thousand
// servers is read in a fraction of the time and memory. The rules are those of the
// tree readers in json_read.hpp, with the same messages: a member given twice in any
// object fails, a wrong type fails naming the member, unknown members are skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/json_sax.hpp"

namespace zarn::json {

// One value as the parser reports it; containers only by their kind.
struct Scalar {
    enum class Kind { null, boolean, unsigned_number, negative_number, float_number, string, object, array };
    Kind kind = Kind::null;
    bool flag = false;
    std::uint64_t number = 0;
    std::string* text = nullptr;  // the parser's own string, free to be moved from
};

// Converters for a member named `name`; a wrong type is a ReadError.
std::string take_text(Scalar& value, std::string_view name);
std::optional<std::string> take_optional_text(Scalar& value, std::string_view name);   // null: absent
std::optional<bool> take_optional_boolean(Scalar& value, std::string_view name);       // null: absent
std::optional<std::uint64_t> take_optional_u64(Scalar& value, std::string_view name);  // null: absent

// A member the reader knows, and how it is stored.
template <typename Record>
struct Member {
    std::string_view name;
    void (*store)(Record& record, Scalar& value, std::string_view name);
};

template <typename Document, typename Record>
struct ListLayout {
    std::span<const Member<Document>> document_members;  // scalars beside the list
    std::string_view list_name;                          // required
    std::vector<Record> Document::*list;
    std::span<const Member<Record>> record_members;
};

namespace detail {

template <typename Document, typename Record>
class ListReader {
public:
    ListReader(Document& document, const ListLayout<Document, Record>& layout) : document_(document), layout_(layout) {}

    bool null() { return scalar({Scalar::Kind::null}); }
    bool boolean(bool value) { return scalar({Scalar::Kind::boolean, value}); }
    bool number_integer(Json::number_integer_t value) {
        // The parser reports non-negative integers as unsigned: this one is negative.
        return scalar({Scalar::Kind::negative_number, false, static_cast<std::uint64_t>(value)});
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return scalar({Scalar::Kind::unsigned_number, false, value});
    }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar({Scalar::Kind::float_number}); }
    bool string(Json::string_t& value) { return scalar({Scalar::Kind::string, false, 0, &value}); }

    bool start_object(std::size_t) {
        names_.open_object();
        if (frames_.empty()) return open(Frame::top);
        switch (frames_.back()) {
            case Frame::list: record_ = Record{}; return open(Frame::record);
            case Frame::top:
            case Frame::record:
                if (pending_ == Pending::unknown) return open(Frame::skipped);
                return deliver({Scalar::Kind::object}) && open(Frame::skipped);
            case Frame::skipped: return open(Frame::skipped);
        }
        return true;
    }

    bool start_array(std::size_t) {
        if (frames_.empty()) throw ReadError("invalid type: expected a JSON object");
        switch (frames_.back()) {
            case Frame::list: throw ReadError("invalid type: expected a JSON object");
            case Frame::top:
                if (pending_ == Pending::list) {
                    list_seen_ = true;
                    return open(Frame::list);
                }
                [[fallthrough]];
            case Frame::record:
                if (pending_ == Pending::unknown) return open(Frame::skipped);
                return deliver({Scalar::Kind::array}) && open(Frame::skipped);
            case Frame::skipped: return open(Frame::skipped);
        }
        return true;
    }

    bool key(Json::string_t& name) {
        names_.add(name);
        pending_ = Pending::unknown;
        switch (frames_.back()) {
            case Frame::top:
                if (name == layout_.list_name) pending_ = Pending::list;
                else find_member(layout_.document_members, name);
                break;
            case Frame::record: find_member(layout_.record_members, name); break;
            default: break;
        }
        return true;
    }

    bool end_object() {
        names_.close_object();
        const Frame kind = close();
        if (kind == Frame::record) (document_.*layout_.list).push_back(std::move(record_));
        if (kind == Frame::top && !list_seen_) throw ReadError(fmt::format("missing field `{}`", layout_.list_name));
        return true;
    }
    bool end_array() {
        close();
        return true;
    }

private:
    // What an open container is to this reader.
    enum class Frame { top, list, record, skipped };
    enum class Pending { unknown, list, member };

    bool open(Frame kind) {
        frames_.push_back(kind);
        return true;
    }
    Frame close() {
        const Frame kind = frames_.back();
        frames_.pop_back();
        pending_ = Pending::unknown;
        return kind;
    }
    template <typename Target>
    void find_member(std::span<const Member<Target>> members, std::string_view name) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].name == name) {
                pending_ = Pending::member;
                member_ = i;
                return;
            }
        }
    }

    bool scalar(Scalar value) {
        if (frames_.empty()) throw ReadError("invalid type: expected a JSON object");
        switch (frames_.back()) {
            case Frame::list: throw ReadError("invalid type: expected a JSON object");
            case Frame::skipped: return true;
            default:
                if (pending_ == Pending::unknown) return true;
                return deliver(value);
        }
    }

    bool deliver(Scalar value) {
        if (pending_ == Pending::list)
            throw ReadError(fmt::format("invalid type for field `{}`: expected an array", layout_.list_name));
        if (frames_.back() == Frame::top) {
            const Member<Document>& member = layout_.document_members[member_];
            member.store(document_, value, member.name);
        } else {
            const Member<Record>& member = layout_.record_members[member_];
            member.store(record_, value, member.name);
        }
        pending_ = Pending::unknown;
        return true;
    }

    Document& document_;
    const ListLayout<Document, Record>& layout_;
    std::vector<Frame> frames_;  // the open containers, innermost last
    MemberNames names_;
    Pending pending_ = Pending::unknown;
    std::size_t member_ = 0;
    Record record_{};
    bool list_seen_ = false;
};

}  // namespace detail

// Reads `text` (one JSON document) by `layout`; every failure becomes an Error.
template <typename Document, typename Record>
Result<Document> read_list_document(std::string_view text, const ListLayout<Document, Record>& layout) {
    Document document{};
    detail::ListReader<Document, Record> reader(document, layout);
    try {
        parse_sax(text, reader);
    } catch (const ReadError& error) {
        return fail(error.what());
    }
    return document;
}

}  // namespace zarn::json
