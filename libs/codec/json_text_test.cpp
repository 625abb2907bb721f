#include "libs/codec/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
