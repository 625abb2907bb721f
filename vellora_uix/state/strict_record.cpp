/*
 * Reads codec values into records by a table of fields, and words and places errors according to
 * whether the value came from JSON text or was already parsed. For text, scan_spans first records
 * the byte range of each value; read_record and the list, map and name readers then walk value and
 * spans in step, by index, narrowing Where to the child being read. The simple readers return
 * errors without a place, and the caller that knows the span adds line and column. The first place
 * given is kept as the error passes outwards.
 */
#include "vellora_uix/state/strict_record.h"

#include <cassert>

#include "libs/codec/codec.h"

namespace vellora::uix::state::strict {

namespace {

bool strict_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks a text the parser has accepted, so it checks nothing.
class SpanScanner {
public:
    // Only a view is kept, so the text must outlive the scanner; the spans it returns hold offsets
    // and do not refer to the text.
    explicit SpanScanner(std::string_view t) : t_(t) {}
    // Recurses once per nesting level and leaves i_ just after the value. For {"a": 12} the root
    // spans 0 to 9 and its one kid 6 to 8, with key_end 4. Kids are in document order, repeated
    // keys included, because strict_kid finds them by index.
    Span value() {
        blanks();
        Span s;
        s.start = i_;
        if (i_ >= t_.size()) return s;
        const char c = t_[i_];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            blanks();
            while (i_ < t_.size() && t_[i_] != close) {
                std::size_t key_end = 0;
                if (c == '{') {
                    string();
                    key_end = i_;
                    blanks();
                    ++i_;  // ':'
                }
                s.kids.push_back(value());
                s.kids.back().key_end = key_end;
                blanks();
                if (i_ < t_.size() && t_[i_] == ',') ++i_;
                blanks();
            }
            ++i_;  // the closing bracket
        } else if (c == '"') {
            string();
        } else {
            while (i_ < t_.size() && !strict_is_blank(t_[i_]) && t_[i_] != ',' && t_[i_] != ']' && t_[i_] != '}') ++i_;
        }
        s.end = i_;
        return s;
    }

private:
    void blanks() {
        while (i_ < t_.size() && strict_is_blank(t_[i_])) ++i_;
    }
    void string() {
        // A backslash skips two bytes, so an escaped quote does not end the string.
        ++i_;  // the opening quote
        while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
        ++i_;
    }
    std::string_view t_;
    std::size_t i_ = 0;
};

// "... at line L column C", C being the bytes read on that line.
codec::Error strict_place(codec::Error e, const Where& w, std::size_t offset) {
    // A nonzero line means a reader further in has already placed the error; placing it again
    // would replace the exact spot with an outer one and append a second "at line".
    if (w.src != Source::text || e.line != 0) return e;
    offset = std::min(offset, w.text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (w.text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    e.line = line;
    e.column = offset - line_start;
    e.text += " at line " + std::to_string(line) + " column " + std::to_string(e.column);
    return e;
}

// What the text reader says where a value of the expected shape cannot start.
codec::Error strict_expected_value() { return {codec::ErrorKind::syntax, "expected value"}; }

// Null means no known span; handed on through Where::at, it makes the later placing steps leave
// errors unplaced.
const Span* strict_kid(const Where& w, std::size_t i) {
    return w.span && i < w.span->kids.size() ? &w.span->kids[i] : nullptr;
}

}  // namespace

Span scan_spans(std::string_view text) { return SpanScanner(text).value(); }

codec::Error placed_at_value(codec::Error e, const codec::Value& v, const Where& w) {
    // Where a string is wanted, {"name": 5} is placed at column 10, after the 5, but {"name": [5]}
    // at column 9, before the bracket.
    if (!w.span) return e;
    // An array or object it did not expect is not taken; anything else is read first.
    const bool untaken = e.kind == codec::ErrorKind::invalid_type && (v.is_array() || v.is_object());
    return strict_place(std::move(e), w, untaken ? w.span->start : w.span->end);
}

// Fields are written straight into the record, so after an error it may be partly filled and
// should be dropped. Members with no matching key keep the value they had.
codec::Status read_record(std::string_view name, const Field* fields, std::size_t count, const codec::Value& v,
                          const Where& w, void* record) {
    // Each field has one bit in the 32-bit seen mask; a larger table would shift past its width.
    assert(count <= 32);
    const std::string struct_name = "struct " + std::string(name);
    const std::size_t end = w.span ? w.span->end : 0;
    if (v.is_object()) {
        std::uint32_t seen = 0;
        const auto& members = v.as_object();
        for (std::size_t m = 0; m < members.size(); ++m) {
            std::size_t i = 0;
            while (i < count && fields[i].key != members[m].key) ++i;
            if (i == count) continue;  // no field of that name: skipped, whatever it holds
            const Where at = w.at(strict_kid(w, m));
            const std::uint32_t bit = 1u << i;
            if (seen & bit) {
                // The repeat is refused before its value is read, so the place is right after the
                // second key: column 14 for {"id":"a","id":"b"}.
                auto e = codec::duplicate_field(fields[i].key);
                return err(at.span ? strict_place(std::move(e), w, at.span->key_end) : std::move(e));
            }
            seen |= bit;
            auto r = fields[i].read(members[m].value, at, record);
            if (!r.ok()) return err(placed_at_value(std::move(r).error(), members[m].value, at));
        }
        // Goes by table order, not document order, so an empty object is reported as lacking the
        // first required field.
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].required && !(seen & (1u << i))) return err(strict_place(codec::missing_field(fields[i].key), w, end));
        }
        return {};
    }
    if (v.is_array()) {
        const auto& a = v.as_array();
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= a.size()) {
                // Applies to an empty array alone, since elements fill fields from the front. With
                // three fields, [] then fails at the second one with length 1, or with length 0 if
                // the first is not defaulted. The required flag plays no part in the array form.
                if (i == 0 && fields[0].defaulted) continue;
                // Counted as the fields read so far, the defaulted first one included.
                return err(strict_place(codec::invalid_length(i, struct_name + " with " + codec::elements(count)), w, end));
            }
            const Where at = w.at(strict_kid(w, i));
            auto r = fields[i].read(a[i], at, record);
            if (!r.ok()) return err(placed_at_value(std::move(r).error(), a[i], at));
        }
        if (a.size() > count) {
            if (w.src == Source::text) {
                // The reader stops having looked at the first surplus element.
                const Span* surplus = strict_kid(w, count);
                codec::Error e{codec::ErrorKind::syntax, "trailing characters"};
                // For three fields and the text [1,"a",[],7], the surplus 7 starts at byte 10, so
                // the error is at column 11. A parsed value instead reports its full length, 4.
                return err(surplus ? strict_place(std::move(e), w, surplus->start + 1) : std::move(e));
            }
            return err(codec::invalid_length(a.size(), "fewer elements in array"));
        }
        return {};
    }
    return err(placed_at_value(codec::invalid_type(v, struct_name), v, w));
}

codec::Status read_text(const codec::Value& v, const Where&, std::string& out) {
    if (!v.is_string()) return err(codec::invalid_type(v, "a string"));
    out = v.as_string();
    return {};
}

codec::Status read_opt_text(const codec::Value& v, const Where& w, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string s;
    VL_TRY(read_text(v, w, s));
    out = std::move(s);
    return {};
}

// The elements are collected aside, so out changes only when all of them are strings.
codec::Status read_text_list(const codec::Value& v, const Where& w, std::vector<std::string>& out) {
    if (!v.is_array()) return err(codec::invalid_type(v, "a sequence"));
    std::vector<std::string> list;
    list.reserve(v.as_array().size());
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
        list.emplace_back();
        const Where at = w.at(strict_kid(w, i));
        auto r = read_text(a[i], at, list.back());
        if (!r.ok()) return err(placed_at_value(std::move(r).error(), a[i], at));
    }
    out = std::move(list);
    return {};
}

// Null clears the optional, while an empty array sets it to an empty list.
codec::Status read_opt_text_list(const codec::Value& v, const Where& w, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::vector<std::string> list;
    VL_TRY(read_text_list(v, w, list));
    out = std::move(list);
    return {};
}

codec::Status read_bool(const codec::Value& v, const Where&, bool& out) { return codec::Bool::read(v, out); }
codec::Status read_u64(const codec::Value& v, const Where&, std::uint64_t& out) { return codec::U64::read(v, out); }
codec::Status read_i32(const codec::Value& v, const Where&, std::int32_t& out) { return codec::I32::read(v, out); }

codec::Status read_text_map(const codec::Value& v, const Where& w, std::unordered_map<std::string, std::string>& out) {
    if (!v.is_object()) return err(codec::invalid_type(v, "a map"));
    std::unordered_map<std::string, std::string> map;
    const auto& members = v.as_object();
    for (std::size_t m = 0; m < members.size(); ++m) {
        std::string s;
        const Where at = w.at(strict_kid(w, m));
        // Each value is checked, even one that a later repeat of its key would replace.
        auto r = read_text(members[m].value, at, s);
        if (!r.ok()) return err(placed_at_value(std::move(r).error(), members[m].value, at));
        map.insert_or_assign(members[m].key, std::move(s));  // a repeated key keeps its last value
    }
    out = std::move(map);
    return {};
}

// In the object form index may already be set when a later check fails, so use it only on success.
codec::Status read_names(const codec::Value& v, const Where& w, const std::string_view* names, std::size_t count,
                         std::size_t& index) {
    auto find = [&](const std::string& s) -> codec::Status {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == s) {
                index = i;
                return {};
            }
        }
        return err(codec::unknown_variant(s, names, count));
    };
    if (v.is_string()) return find(v.as_string());
    if (v.is_object()) {
        // For {"font": null, "x": null}, a parsed value fails on its member count at once, while
        // text has "font" and its null checked first and fails after that null.
        const auto& o = v.as_object();
        // The text reader meets the first member before it sees a second one.
        if (w.src == Source::value && o.size() != 1) return err(codec::invalid_value("map", "map with a single key"));
        const Span* first = strict_kid(w, 0);
        // Only text gets here with an empty object, and the error is placed after its closing
        // brace.
        if (o.empty()) return err(w.span ? strict_place(strict_expected_value(), w, w.span->end) : strict_expected_value());
        auto known = find(o.front().key);
        if (!known.ok()) return err(first ? strict_place(std::move(known).error(), w, first->key_end) : std::move(known).error());
        if (!o.front().value.is_null()) {
            return err(placed_at_value(codec::invalid_type(o.front().value, "unit"), o.front().value, w.at(first)));
        }
        if (o.size() != 1) return err(first ? strict_place(strict_expected_value(), w, first->end) : strict_expected_value());
        return {};
    }
    if (w.src == Source::text) {
        return err(w.span ? strict_place(strict_expected_value(), w, w.span->start + 1) : strict_expected_value());
    }
    return err(codec::invalid_type(v, "string or map"));
}

}  // namespace vellora::uix::state::strict
