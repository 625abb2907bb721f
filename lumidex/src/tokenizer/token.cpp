/*
 * Turns tokens and pre-tokenized texts into JSON and back. Writing yields objects with named
 * fields, while reading takes either such an object or an array that holds the values in field
 * order. Both readers stop at the first problem and return it as text, so a caller gets a full
 * value or none. A pre-tokenized text passes its tokens one by one through the token functions,
 * which keeps the two forms in step.
 */
#include "lumidex/src/tokenizer/token.h"

#include "libs/codec/error.h"
#include "libs/codec/json_text.h"
#include "lumidex/src/json/json_read.h"

namespace lumidex {
namespace codec = vellora::codec;
namespace jr = json_read;
using vellora::err;

void Token::write_json(codec::Writer& w) const {
    w.begin_object();
    w.key("offset_from");
    w.uinteger(offset_from);
    w.key("offset_to");
    w.uinteger(offset_to);
    w.key("position");
    w.uinteger(position);
    w.key("text");
    w.string(text);
    w.key("position_length");
    w.uinteger(position_length);
    w.end_object();
}

vellora::Result<Token, std::string> Token::read_json(const codec::Value& v) {
    Token t;
    if (v.is_array()) {
        const auto& a = v.as_array();
        // An array has no names, so place alone decides which field a value fills. The count must
        // be exact: position_length cannot be left out here, although a fresh Token already holds
        // 1 for it.
        if (a.size() != 5) return err(codec::invalid_length(a.size(), "struct Token with 5 elements").text);
        VL_TRY_ASSIGN(t.offset_from, jr::u64(&a[0], "offset_from"));
        VL_TRY_ASSIGN(t.offset_to, jr::u64(&a[1], "offset_to"));
        VL_TRY_ASSIGN(t.position, jr::u64(&a[2], "position"));
        VL_TRY_ASSIGN(t.text, jr::string(&a[3], "text"));
        VL_TRY_ASSIGN(t.position_length, jr::u64(&a[4], "position_length"));
        return t;
    }
    // The indexes into m below follow the order of this name list, so the two must be changed
    // together.
    VL_TRY_ASSIGN(auto m, jr::members(v, "struct Token", {"offset_from", "offset_to", "position", "text", "position_length"}));
    VL_TRY_ASSIGN(t.offset_from, jr::u64(m[0], "offset_from"));
    VL_TRY_ASSIGN(t.offset_to, jr::u64(m[1], "offset_to"));
    VL_TRY_ASSIGN(t.position, jr::u64(m[2], "position"));
    VL_TRY_ASSIGN(t.text, jr::string(m[3], "text"));
    VL_TRY_ASSIGN(t.position_length, jr::u64(m[4], "position_length"));
    return t;
}

std::string PreTokenizedString::to_json() const {
    codec::Writer w;
    w.reserve(128);
    w.begin_object();
    w.key("text");
    w.string(text);
    w.key("tokens");
    w.begin_array();
    for (const auto& t : tokens) t.write_json(w);
    w.end_array();
    w.end_object();
    return w.take();
}

namespace {
// A null v stands for a field that was not there and gives the "missing" error. An empty array is
// valid and gives no tokens; one bad element fails the whole list.
vellora::Result<std::vector<Token>, std::string> pretok_tokens(const codec::Value* v) {
    if (!v) return err(jr::missing("tokens"));
    if (!v->is_array()) return err(codec::invalid_type(*v, "a sequence").text);
    std::vector<Token> out;
    for (const auto& e : v->as_array()) {
        VL_TRY_ASSIGN(auto t, Token::read_json(e));
        out.push_back(std::move(t));
    }
    return out;
}
}  // namespace

vellora::Result<PreTokenizedString, std::string> PreTokenizedString::read_json(const codec::Value& v) {
    PreTokenizedString p;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 2) return err(codec::invalid_length(a.size(), "struct PreTokenizedString with 2 elements").text);
        VL_TRY_ASSIGN(p.text, jr::string(&a[0], "text"));
        VL_TRY_ASSIGN(p.tokens, pretok_tokens(&a[1]));
        return p;
    }
    VL_TRY_ASSIGN(auto m, jr::members(v, "struct PreTokenizedString", {"text", "tokens"}));
    VL_TRY_ASSIGN(p.text, jr::string(m[0], "text"));
    VL_TRY_ASSIGN(p.tokens, pretok_tokens(m[1]));
    return p;
}

// Syntax errors from the parser and shape errors from read_json come back in the same string form.
vellora::Result<PreTokenizedString, std::string> PreTokenizedString::from_json_text(std::string_view text) {
    auto v = codec::parse(text);
    if (!v.ok()) return err(v.error().text);
    return read_json(*v);
}

}  // namespace lumidex
