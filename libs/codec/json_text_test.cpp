#include "libs/codec/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vellora::codec {
namespace {

TEST(JsonText, BodyKeepsOrderAndRepeatsFrameSortsAndKeepsLast) {
    auto body = parse(R"({"type":"ping","b":1,"type":"pong"})");
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(to_text(*body), R"({"type":"ping","b":1,"type":"pong"})");
    auto frame = parse_frame(R"({"type":"ping","b":{"z":1,"a":2},"type":"pong"})");
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(to_text(*frame), R"({"b":{"a":2,"z":1},"type":"pong"})");
}

TEST(JsonText, IntegersAndFloatsStayApart) {
    auto v = parse("[1, 1.0, -1, 18446744073709551615, 18446744073709551616, 1e3]");
    ASSERT_TRUE(v.ok());
    const Array& a = v->as_array();
    EXPECT_TRUE(a[0].is_uint());
    EXPECT_TRUE(a[1].is_float());
    EXPECT_TRUE(a[2].is_int());
    EXPECT_TRUE(a[3].is_uint());
    EXPECT_TRUE(a[4].is_float());  // past both integer ranges
    EXPECT_TRUE(a[5].is_float());
    EXPECT_NE(a[0], a[1]);
    EXPECT_EQ(Value(1), Value(std::uint64_t{1}));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1.0})"));
}

// Integers at every length the reader treats apart, at both ends of both
// ranges, keep their value and kind; a leading zero is still refused.
TEST(JsonText, IntegersOfEveryLengthKeepTheirValue) {
    struct Case {
        const char* text;
        Value::Type type;
        std::uint64_t u;
        std::int64_t i;
    } cases[] = {
        {"0", Value::Type::uinteger, 0, 0},
        {"-0", Value::Type::uinteger, 0, 0},
        {"7", Value::Type::uinteger, 7, 0},
        {"-7", Value::Type::integer, 0, -7},
        {"999999999999999999", Value::Type::uinteger, 999999999999999999u, 0},
        {"-999999999999999999", Value::Type::integer, 0, -999999999999999999},
        {"1000000000000000000", Value::Type::uinteger, 1000000000000000000u, 0},
        {"9223372036854775807", Value::Type::uinteger, 9223372036854775807u, 0},
        {"9223372036854775808", Value::Type::uinteger, 9223372036854775808u, 0},
        {"-9223372036854775808", Value::Type::integer, 0, -9223372036854775807 - 1},
        {"18446744073709551615", Value::Type::uinteger, 18446744073709551615u, 0},
        {"-9223372036854775809", Value::Type::floating, 0, 0},
        {"18446744073709551616", Value::Type::floating, 0, 0},
        {"123456789012345678901", Value::Type::floating, 0, 0},
    };
    for (const auto& c : cases) {
        for (const std::string& text : {std::string(c.text), "[" + std::string(c.text) + "]", "{\"n\":" + std::string(c.text) + "}"}) {
            auto v = parse_frame(text);
            ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
            const Value& n = v->is_array() ? v->as_array()[0] : v->is_object() ? *v->find("n") : *v;
            EXPECT_EQ(n.type(), c.type) << text;
            EXPECT_EQ(n.as_uint(), c.u) << text;
            EXPECT_EQ(n.as_int(), c.i) << text;
            if (c.type == Value::Type::floating) {
                EXPECT_EQ(n.as_float(), std::strtod(c.text, nullptr)) << text;
            }
        }
    }
    for (const char* bad : {"01", "[01]", "{\"n\":-01}", "-", "[-]", "1.", "[1e]"}) EXPECT_FALSE(parse_frame(bad).ok()) << bad;
}

// Short integers are read a word at a time where eight bytes remain: every
// length, with and without a sign, followed by each kind of byte that ends or
// goes on with a number, with room for a word after it and without, keeps
// the value an independent reader gives; a leading zero is still refused.
TEST(JsonText, IntegersReadInAWordAgreeWithTheByteReader) {
    const std::string digits = "9876543210123456789012";
    for (std::size_t len = 1; len <= 21; ++len) {
        for (const char* sign : {"", "-"}) {
            const std::string number = sign + digits.substr(0, len);
            for (const char* after : {"]", ",1]", ".5]", "e2]", "E-1]", "   ]", "]          "}) {
                const std::string text = "[" + number + after;
                SCOPED_TRACE(text);
                auto v = parse_frame(text);
                ASSERT_TRUE(v.ok()) << v.error().message();
                const Value& n = v->as_array().at(0);
                const bool fraction = after[0] == '.' || after[0] == 'e' || after[0] == 'E';
                errno = 0;
                const long long i = std::strtoll(number.c_str(), nullptr, 10);
                const bool signed_range = errno == 0;
                errno = 0;
                const unsigned long long u = std::strtoull(number.c_str(), nullptr, 10);
                const bool unsigned_range = errno == 0 && !*sign;
                if (fraction || (!signed_range && !unsigned_range)) {  // past the integer range: a float
                    const std::string whole = number + std::string(after).substr(0, std::string(after).find_first_of("] ,"));
                    EXPECT_EQ(n.type(), Value::Type::floating);
                    EXPECT_EQ(n.as_float(), std::strtod(whole.c_str(), nullptr));
                } else if (*sign) {
                    EXPECT_EQ(n.type(), Value::Type::integer);
                    EXPECT_EQ(n.as_int(), i);
                } else {
                    EXPECT_EQ(n.type(), Value::Type::uinteger);
                    EXPECT_EQ(n.as_uint(), u);
                }
            }
        }
    }
    for (const char* bad : {"[00]", "[0123]", "[-0123]", "[01234567,1]", "[00000000000]", "[12a]", "[1234567a    ]"})
        EXPECT_FALSE(parse_frame(bad).ok()) << bad;
    for (const char* zero : {"[0]", "[0,0,0,0,0,0,0]", "[-0       ]"}) {
        auto v = parse_frame(zero);
        ASSERT_TRUE(v.ok()) << zero;
        for (const Value& e : v->as_array()) EXPECT_EQ(e, Value(0)) << zero;
    }
}

TEST(JsonText, NestingLimitIs127) {
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nest(127)).ok());
    auto deep = parse(nest(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(JsonText, SyntaxErrorsCarryTheirPosition) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,\n2,\n}", "expected value at line 3 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::syntax);
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

// Strings must be well-formed UTF-8; the column is that of the byte that
// breaks the character. Escapes become the characters they name.
TEST(JsonText, StringsAreWellFormedUtf8AndEscapesBecomeCharacters) {
    struct Case {
        std::string text;
        const char* message;
    } refused[] = {
        {"[\"\xc0\x80\"]", "invalid string at line 1 column 3"},          // overlong lead byte
        {"[\"\xf5\x80\x80\x80\"]", "invalid string at line 1 column 3"},  // no character starts so
        {"[\"\xe0\x80\x80\"]", "invalid string at line 1 column 4"},      // overlong three bytes
        {"[\"\xed\xa0\x80\"]", "invalid string at line 1 column 4"},      // a surrogate
        {"[\"\xf4\x90\x80\x80\"]", "invalid string at line 1 column 4"},  // past U+10FFFF
        {"[\"\xe2\x82\"]", "invalid string at line 1 column 5"},          // cut by the quote
        {"[\"a\x80\"]", "invalid string at line 1 column 4"},               // a lone continuation byte
    };
    for (const auto& c : refused) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
    auto kept = parse("[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"\\u00e9\\u20ac\\ud83d\\ude00\"]");
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ(kept->as_array()[0].as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(kept->as_array()[1].as_string(), kept->as_array()[0].as_string());
}

// The reader passes over plain text eight bytes at a time while eight remain,
// then byte by byte: an escape, a multi-byte character, a control or a broken
// character is found at every position of texts on both sides of a word, in
// values and in keys, and a key's text is the same as a value's.
TEST(JsonText, StringsAreReadAlikeAtEveryPositionAroundAWord) {
    struct Special {
        const char* written;  // as it stands in the JSON text
        const char* read;     // what it reads as; nullptr: refused at its first byte
    } specials[] = {
        {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u0000", "\0"},
        {"\xc3\xa9", "\xc3\xa9"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\x01", nullptr}, {"\x1f", nullptr}, {"\x80", nullptr},
    };
    for (const auto& sp : specials) {
        const std::string read = sp.read ? std::string(sp.read, std::strlen(sp.read) ? std::strlen(sp.read) : 1) : "";
        for (std::size_t len = 0; len <= 20; ++len) {
            for (std::size_t at = 0; at <= len; ++at) {
                // `len` plain bytes, the special one placed before byte `at`.
                std::string plain;
                for (std::size_t i = 0; i < len; ++i) plain += static_cast<char>('a' + i % 26);
                const std::string text = plain.substr(0, at) + sp.written + plain.substr(at);
                const std::string want = plain.substr(0, at) + read + plain.substr(at);
                SCOPED_TRACE(::testing::Message() << "special " << sp.written << " at " << at << " of " << len);
                for (const std::string& json : {"[\"" + text + "\"]", "{\"" + text + "\":1}"}) {
                    auto r = parse_frame(json);
                    if (!sp.read) {
                        ASSERT_FALSE(r.ok()) << json;
                        const char* what = json[0] == '[' ? "invalid string" : "key must be a string";
                        EXPECT_EQ(r.error().message(), what + std::string(" at line 1 column ") + std::to_string(3 + at));
                        continue;
                    }
                    ASSERT_TRUE(r.ok()) << r.error().message();
                    if (r->is_array())
                        EXPECT_EQ(r->as_array().at(0).as_string(), want);
                    else
                        EXPECT_EQ(r->as_object().at(0).key, want);
                }
            }
        }
    }
}

// Keys alike in their first eight bytes or past them, keys that begin longer
// ones, a zero byte, and keys written with escapes (the same key as a plain
// one): in every order given, the frame reader's order and the value it keeps
// agree with an independent sort, in objects of up to eight members (placed
// by counting), in larger ones and in ones past the size sorted on the stack;
// the body reader keeps them as written, and the writer orders those as the
// frame reader does.
TEST(JsonText, FrameKeysAlikeInTheirFirstBytesAndEscapedKeysSortAsBytes) {
    struct Key {
        const char* written;
        std::string read;
    } keys[] = {
        {"abcdefgh", "abcdefgh"},
        {"abcdefghi", "abcdefghi"},
        {"abcdefgg", "abcdefgg"},
        {"abcdefg", "abcdefg"},
        {"abcdefgh\\u0000", std::string("abcdefgh\0", 9)},
        {"abc\\u0000", std::string("abc\0", 4)},
        {"abc", "abc"},
        {"\\u0061bcdefgh", "abcdefgh"},
        {"abcdefghij\\n", "abcdefghij\n"},
        {"abcdefghij", "abcdefghij"},
        {"abcdefghik", "abcdefghik"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"", ""},
    };
    const std::size_t n = sizeof keys / sizeof keys[0];
    for (std::size_t count : {2u, 3u, 5u, 8u, 13u, 43u}) {
        for (std::size_t shift = 0; shift < n; ++shift) {
            SCOPED_TRACE(::testing::Message() << "shift " << shift << " count " << count);
            std::string text = "{";
            std::vector<std::string> given;
            std::map<std::string, int> want;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string written = i < n ? keys[(i + shift) % n].written : "z" + std::to_string(i);
                const std::string read = i < n ? keys[(i + shift) % n].read : written;
                text += (i ? "," : "") + std::string("\"") + written + "\":" + std::to_string(i);
                given.push_back(read);
                want[read] = static_cast<int>(i);  // the later of a repeated key wins
            }
            text += "}";
            auto framed = parse_frame(text);
            ASSERT_TRUE(framed.ok()) << framed.error().message();
            const Object& o = framed->as_object();
            ASSERT_EQ(o.size(), want.size());
            std::size_t k = 0;
            for (const auto& [key, value] : want) {
                EXPECT_EQ(o[k].key, key) << k;
                EXPECT_EQ(o[k].value, Value(value)) << k;
                ++k;
            }
            auto body = parse(text);
            ASSERT_TRUE(body.ok()) << body.error().message();
            // The writer puts the body's members in the same order.
            Writer w;
            w.value_normalized(*body);
            EXPECT_EQ(w.str(), to_text(*framed));
            ASSERT_EQ(body->as_object().size(), given.size());
            for (std::size_t i = 0; i < given.size(); ++i) {
                EXPECT_EQ(body->as_object()[i].key, given[i]) << i;
                EXPECT_EQ(body->as_object()[i].value, Value(static_cast<int>(i))) << i;
            }
        }
    }
}

TEST(JsonText, WriterIsCompactWithTheSystemsEscapes) {
    Writer w;
    w.begin_object();
    w.key("s");
    w.string(std::string("q\"b\\/\b\f\n\r\t\x01\x1f\xc3\xa9", 14));
    w.key("n");
    w.begin_array();
    w.floating(2.0);
    w.floating(0.1);
    w.floating(1.0 / 0.0);
    w.floating32(1.1f);
    w.integer(-3);
    w.uinteger(18446744073709551615u);
    w.end_array();
    w.key("e");
    w.begin_object();
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.str(),
              "{\"s\":\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\","
              "\"n\":[2.0,0.1,null,1.1,-3,18446744073709551615],\"e\":{}}");
}

// Texts are checked a word at a time: every byte that needs an escape is
// found wherever it stands in a word, next to bytes from 0x80 up, in keys as
// in values, and the rest is copied unchanged.
TEST(JsonText, EscapesAreFoundAtEveryPositionOfALongText) {
    auto escaped = [](unsigned char c) -> std::string {
        switch (c) {
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case '\n': return "\\n";
            case 0x1f: return "\\u001f";
            case 0: return "\\u0000";
            default: return std::string(1, static_cast<char>(c));
        }
    };
    const unsigned char specials[] = {'"', '\\', '\n', 0x1f, 0};
    for (unsigned char special : specials) {
        for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 23u}) {
            for (std::size_t at = 0; at < len; ++at) {
                std::string text(len, 'a');
                for (std::size_t i = 0; i < len; i += 3) text[i] = static_cast<char>(0xe9);  // beside high bytes
                text[at] = static_cast<char>(special);
                std::string want = "{\"";
                for (unsigned char c : text) want += escaped(c);
                want += "\":\"";
                for (unsigned char c : text) want += escaped(c);
                want += "\"}";
                Writer w;
                w.begin_object();
                w.key(text);
                w.string(text);
                w.end_object();
                EXPECT_EQ(w.str(), want) << "byte " << int(special) << " at " << at << " of " << len;
            }
        }
    }
    Writer plain;
    plain.string(std::string(100, 'x') + "\xc3\xa9" + "\x7f~ ");
    EXPECT_EQ(plain.str(), "\"" + std::string(100, 'x') + "\xc3\xa9\x7f~ \"");
}

TEST(JsonText, PrettyLayoutIndentsByTwoAndKeepsEmptyContainersShort) {
    Writer w(Writer::Layout::pretty);
    w.begin_object();
    w.key("a");
    w.begin_object();
    w.key("b");
    w.uinteger(1);
    w.end_object();
    w.key("c");
    w.begin_array();
    w.end_array();
    w.key("d");
    w.begin_array();
    w.boolean(true);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.str(), "{\n  \"a\": {\n    \"b\": 1\n  },\n  \"c\": [],\n  \"d\": [\n    true,\n    {}\n  ]\n}");
}

TEST(JsonText, ErrorPositionAsNumbers) {
    auto r = parse("{\n  \"a\": [,\n}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(r.error().column, 9u);
    EXPECT_EQ(r.error().bare_message(), "expected value");
    EXPECT_EQ(r.error().text, "expected value at line 2 column 9");
}

TEST(JsonText, PrefixReadStopsAfterTheValue) {
    std::size_t used = 0;
    auto r = parse_prefix("{\"a\":[1]} trailing", used);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(used, 9u);
    EXPECT_FALSE(parse_prefix("{\"a\":", used).ok());
}

// A whole tree written at once gives the bytes of the same tree written token
// by token: every scalar kind, floats that need ".0", exponents and no digits
// lost, non-finite floats as null, escapes and multi-byte characters at every
// place of a word, empty and nested containers.
TEST(JsonText, TreeTextIsTheTokenWritersText) {
    Array strings;
    for (std::size_t len : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u})
        for (std::size_t at = 0; at <= len; ++at) {
            std::string s(len, 'x');
            if (at < len) s[at] = at % 2 ? '\n' : '"';
            strings.emplace_back(s);
            strings.emplace_back(s + "\xc3\xa9\"");
        }
    Object o{{"z", Value(nullptr)},
             {"b", Value(true)},
             {"f", Value(false)},
             {"u", Value(std::uint64_t{18446744073709551615u})},
             {"i", Value(std::int64_t{-9223372036854775807 - 1})},
             {"d", Value(Array{Value(2.0), Value(0.1), Value(-0.0), Value(1e300), Value(5e-324),
                               Value(123456789.125), Value(1.0 / 0.0), Value(0.0 / 0.0)})},
             {"s", Value(strings)},
             {"e", Value(Array{Value(Array{}), Value(Object{}), Value(Array{Value(Object{{"k\x01", Value(1)}})})})}};
    const Value tree{o};

    Writer tokens;
    std::function<void(const Value&)> put = [&](const Value& v) {
        switch (v.type()) {
            case Value::Type::null: return tokens.null();
            case Value::Type::boolean: return tokens.boolean(v.as_bool());
            case Value::Type::uinteger: return tokens.uinteger(v.as_uint());
            case Value::Type::integer: return tokens.integer(v.as_int());
            case Value::Type::floating: return tokens.floating(v.as_float());
            case Value::Type::string: return tokens.string(v.as_string());
            case Value::Type::array:
                tokens.begin_array();
                for (const auto& e : v.as_array()) put(e);
                return tokens.end_array();
            case Value::Type::object:
                tokens.begin_object();
                for (const auto& m : v.as_object()) {
                    tokens.key(m.key);
                    put(m.value);
                }
                return tokens.end_object();
        }
    };
    tokens.begin_array();
    put(tree);
    put(tree);
    tokens.end_array();

    Writer whole;
    whole.begin_array();
    whole.value(tree);
    whole.value(tree);
    whole.end_array();
    EXPECT_EQ(whole.str(), tokens.str());
    const std::string& text = whole.str();
    EXPECT_NE(text.find("\"d\":[2.0,0.1,-0.0,1e+300,5e-324,123456789.125,null,null]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"e\":[[],{},[{\"k\\u0001\":1}]]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"xxxxxxx\\nxxxxxxxx\xc3\xa9\\\"\""), std::string::npos) << text;
    for (const char* piece : {",\"xxxxx\",", ",\"\\\"xxxx\",", ",\"x\\nxxx\",", ",\"xx\\\"xx\","})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Read back, it is the same tree.
    auto back = parse(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->as_array()[0].as_object()[6], tree.as_object()[6]);
}

// The normalized text and the frame reader agree with an independent sort:
// key bytes in ascending order (unsigned, so bytes from 0x80 come last, and a
// key before the longer keys it begins), the last of a repeated key kept, in
// small objects and in ones past any size kept on the stack.
TEST(JsonText, FrameObjectsAreInKeyByteOrderWithTheLastOfARepeatedKey) {
    for (std::size_t count : {2u, 3u, 17u, 32u, 33u, 70u}) {
        SCOPED_TRACE(count);
        const std::string names[] = {"b", "a", "ab", "\xc3\xa9", "A", "", "aa", "b\x7f", "ba"};
        std::vector<std::pair<std::string, int>> members;
        for (std::size_t i = 0; i < count; ++i) members.emplace_back(names[(i * 5) % 9] + std::to_string(i % 4), int(i));
        std::map<std::string, int> want;  // std::string orders by unsigned bytes
        for (const auto& [k, v] : members) want[k] = v;
        std::string text = "{", expected = "{";
        Object held;
        for (const auto& [k, v] : members) {
            text += (text.size() > 1 ? "," : "") + std::string("\"") + k + "\":" + std::to_string(v);
            held.push_back(Member{k, Value(v)});
        }
        for (const auto& [k, v] : want) expected += (expected.size() > 1 ? "," : "") + std::string("\"") + k + "\":" + std::to_string(v);
        text += "}";
        expected += "}";
        auto framed = parse_frame(text);
        ASSERT_TRUE(framed.ok()) << framed.error().message();
        EXPECT_EQ(to_text(*framed), expected);
        Writer w;
        w.value_normalized(Value(held));
        EXPECT_EQ(w.str(), expected);
        EXPECT_EQ(to_text(Value(held).normalized()), expected);
    }
}

// A text read by a destructor that runs after the thread's own reading
// stacks are gone (a static or thread-local object destroyed at exit, as an
// index committing its meta file when the program ends) is still read whole.
TEST(JsonText, TextReadWhileTheThreadEndsIsReadWhole) {
    std::string seen;
    struct ReadsAtExit {
        std::string* out;
        ~ReadsAtExit() {
            auto v = parse(R"({"segments":[{"id":"a","docs":{"n":3}}],"opstamp":7})");
            *out = v.ok() ? to_text(*v) : v.error().text;
        }
    };
    std::thread([&] {
        // Made before the first read, so destroyed after the reading stacks.
        thread_local ReadsAtExit guard{&seen};
        ASSERT_TRUE(parse(R"({"warm":[1,{"up":2}]})").ok());
    }).join();
    EXPECT_EQ(seen, R"({"segments":[{"id":"a","docs":{"n":3}}],"opstamp":7})");
}

}  // namespace
}  // namespace vellora::codec
