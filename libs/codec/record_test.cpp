// Records declared as tables: presence rules, both forms, the value kinds.
#include <gtest/gtest.h>

#include "libs/codec/codec.h"

namespace vellora::codec {
namespace {

// Binds small structs to wire keys with VL_CODEC_RECORD, reads JSON texts into them and compares
// the results and exact error texts. Tables of refusals run through error_of, which reduces a read
// to "ok" or its message, so a row is just a text and the string expected from it. Tests that look
// at fields call the readers directly and assert success before using the value. One test sets
// read_text against read_frame on a repeated key, and the last one writes a record, reads it back
// and writes it again.
struct SwitchLibrary {
    std::string path;
    bool move_data = false;
};
VL_CODEC_RECORD(SwitchLibrary, "struct variant Request::SwitchLibrary",
                field<&SwitchLibrary::path>("path"),
                field<&SwitchLibrary::move_data>("move_data"))

struct Token {
    std::string access_token;
    std::optional<std::string> refresh_token;
};
VL_CODEC_RECORD(Token, "struct Token",
                field<&Token::access_token>("access_token"),
                field<&Token::refresh_token>("refresh_token", defaulted))

struct Progress {
    std::uint64_t task_id = 0;
    std::optional<std::string> message;
    std::optional<std::int64_t> parent_id;
};
VL_CODEC_RECORD(Progress, "struct TaskProgress",
                field<&Progress::task_id>("task_id"),
                field<&Progress::message>("message", optional),
                field<&Progress::parent_id, OptId>("parent_id"))  // required, may be null

Result<std::int64_t, std::string> parse_dt(std::string_view s) {
    // Knows a single text, so the tests show how the codec calls a parser and passes on its error,
    // not how dates are computed. The number is that instant in milliseconds since 1970.
    if (s == "2021-11-11T11:11:11.000Z") return std::int64_t{1636629071000};
    // Reaches the caller unchanged: the "yesterday" row below expects exactly this text, with no
    // field name or prefix added.
    return err(std::string("input contains invalid characters"));
}
std::string format_dt(const std::int64_t&) { return "2021-11-11T11:11:11.000Z"; }
using Stamp = DateTime<std::int64_t, &parse_dt, &format_dt>;
using OptStamp = OptDateTime<std::int64_t, &parse_dt, &format_dt>;

// One field per kind, so each kind's refusals can be tried on its own.
struct Kinds {
    std::uint64_t u = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    // Same C++ type as u, but bound to Usize, so a refusal of -1 names usize where u names u64.
    std::uint64_t size = 0;
    float f = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> opt_text;
    std::int64_t id = 0;
    // Bound to IdList, which is lenient about elements but not about the list: a text that is no
    // number is dropped and null becomes 0, yet a string or null in place of the array fails.
    std::vector<std::int64_t> ids;
    std::int64_t at = 0;
    std::optional<std::int64_t> seen_at;
    Value extra;
    std::vector<std::string> tags;
    bool flag = false;
};
// Since all fields are optional, a text with one key is a complete record. Were one of them
// required, the rows that leave it out would report a missing field instead of the refusal they
// are meant to show.
VL_CODEC_RECORD(Kinds, "struct Kinds",
                field<&Kinds::u>("u", optional), field<&Kinds::i32>("i32", optional),
                field<&Kinds::i64>("i64", optional), field<&Kinds::size, Usize>("size", optional),
                field<&Kinds::f>("f", optional), field<&Kinds::bytes>("bytes", optional),
                field<&Kinds::opt_text>("opt_text", optional), field<&Kinds::id, Id>("id", optional),
                field<&Kinds::ids, IdList>("ids", optional), field<&Kinds::at, Stamp>("at", optional),
                field<&Kinds::seen_at, OptStamp>("seen_at", optional), field<&Kinds::extra>("extra", optional),
                field<&Kinds::tags>("tags", optional), field<&Kinds::flag>("flag", optional))

struct Folder {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
    std::vector<std::int64_t> children;
    Token token;
};
// An empty color is left out on writing because of skip_if_empty. The refresh_token inside Token
// is merely defaulted, so when empty it is still written, as null.
VL_CODEC_RECORD(Folder, "struct Folder",
                field<&Folder::id, Id>("id"), field<&Folder::name>("name"),
                field<&Folder::color>("color", optional | skip_if_empty),
                field<&Folder::children, IdList>("children", defaulted),
                field<&Folder::token>("token", defaulted))

template <class T>
std::string error_of(std::string_view text, bool frame = false) {
    auto r = frame ? read_frame<T>(text) : read_text<T>(text);
    return r.ok() ? "ok" : r.error().message();
}

// Members are read in text order and the first failure ends the read; missing fields are looked
// for afterwards, in declaration order. So {"path":5} reports the bad type, not the absent
// move_data. In the array form too few elements and too many give different messages, and unknown
// keys are skipped however deep their values are.
TEST(Record, ErrorsFollowReadingOrder) {
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {R"({"move_data":true})", "missing field `path`"},
        {R"({})", "missing field `path`"},  // the first declared of two missing
        {R"({"Path":"/a","move_data":true})", "missing field `path`"},  // keys are case-sensitive
        {R"({"path":"/a","path":"/a","move_data":true})", "duplicate field `path`"},
        {R"({"path":null,"path":"/a"})", "invalid type: null, expected a string"},  // first error wins
        {R"({"path":5})", "invalid type: integer `5`, expected a string"},
        {R"({"path":5,"move_data":true,"x":1})", "invalid type: integer `5`, expected a string"},
        {R"({"path":"/a"})", "missing field `move_data`"},
        {R"({"path":"/a","move_data":1})", "invalid type: integer `1`, expected a boolean"},
        {R"(["/a"])", "invalid length 1, expected struct variant Request::SwitchLibrary with 2 elements"},
        {R"(["/a",true,3])", "invalid length 3, expected 2 elements in sequence"},
        {R"(null)", "invalid type: null, expected struct variant Request::SwitchLibrary"},
        {R"("x")", "invalid type: string \"x\", expected struct variant Request::SwitchLibrary"},
        {R"({"path":"/a","move_data":false,"deep":{"a":[[[{"b":{}}]]],"c":null}})", "ok"},
        {R"(["/a",false])", "ok"},
    };
    // A failed row does not stop the loop, so the row's text is added to the output to show which
    // one it was.
    for (const auto& c : cases) EXPECT_EQ(error_of<SwitchLibrary>(c.text), c.expect) << c.text;
}

TEST(Record, RepeatedKeysAreRefusedInBodiesButNotInFrames) {
    // The two values differ so that the frame read can show which one it kept: the later "/b"
    // replaces "/a".
    const char* text = R"({"path":"/a","move_data":true,"path":"/b"})";
    EXPECT_EQ(error_of<SwitchLibrary>(text), "duplicate field `path`");
    auto frame = read_frame<SwitchLibrary>(text);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->path, "/b");
}

TEST(Record, PresenceRules) {
    // Defaulted: may be absent, and may be left off the end of the array form.
    auto t = read_text<Token>(R"(["a"])");
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->refresh_token);
    EXPECT_EQ(read_text<Token>(R"({"access_token":"a","refresh_token":"r"})")->refresh_token, "r");
    // Optional: may be absent from the object, but takes its place in the array.
    EXPECT_TRUE(read_text<Progress>(R"({"task_id":1,"parent_id":null})").ok());
    // One element is too few although message is optional: it still counts towards the three
    // places of the array form.
    EXPECT_EQ(error_of<Progress>(R"([1])"), "invalid length 1, expected struct TaskProgress with 3 elements");
    // The null fills the place of message, and OptId reads the digit string "5" as the number 5.
    auto p = read_text<Progress>(R"([1,null,"5"])");
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->message);
    EXPECT_EQ(p->parent_id, 5);
    // Required, may be null: the key must be there even when it holds null.
    EXPECT_EQ(error_of<Progress>(R"({"task_id":1})"), "missing field `parent_id`");
    EXPECT_FALSE(read_text<Progress>(R"({"task_id":1,"parent_id":null})")->parent_id);
    // A key counts as seen even when it held null, so the second parent_id is a duplicate although
    // the first left the field empty.
    EXPECT_EQ(error_of<Progress>(R"({"task_id":1,"parent_id":null,"parent_id":null})"),
              "duplicate field `parent_id`");
    EXPECT_EQ(error_of<Progress>(R"({"task_id":1,"message":null,"message":"m","parent_id":1})"),
              "duplicate field `message`");
}

// "invalid value" is for an integer outside the field's range, such as 256 for a byte; "invalid
// type" is for the wrong kind of JSON value. A number written with a fraction is the wrong kind
// for an integer field even when whole, as 1.0 shows, while the float field takes the integer 3.
// Rows at the limits, such as -2147483648 for i32, pin down where the range ends.
TEST(Record, ValueKinds) {
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {R"({"u":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"u":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"u":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"u":"5"})", "invalid type: string \"5\", expected u64"},
        {R"({"u":null})", "invalid type: null, expected u64"},
        {R"({"u":18446744073709551615})", "ok"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"i32":-2147483648})", "ok"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"size":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"f":"1.25"})", "invalid type: string \"1.25\", expected f32"},
        {R"({"f":3})", "ok"},
        {R"({"bytes":[0,255]})", "ok"},
        {R"({"bytes":[256]})", "invalid value: integer `256`, expected u8"},
        {R"({"bytes":[-1]})", "invalid value: integer `-1`, expected u8"},
        {R"({"bytes":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
        {R"({"bytes":"AAE="})", "invalid type: string \"AAE=\", expected a sequence"},
        {R"({"opt_text":null})", "ok"},
        {R"({"opt_text":3})", "invalid type: integer `3`, expected a string"},
        {R"({"id":"4 2"})", "invalid digit found in string"},
        {R"({"id":null})", "ok"},
        {R"({"ids":"1,2"})", "Need an array"},
        {R"({"ids":null})", "Need an array"},
        {R"({"at":"2021-11-11T11:11:11.000Z"})", "ok"},
        {R"({"at":"yesterday"})", "input contains invalid characters"},
        {R"({"at":5})", "invalid type: integer `5`, expected a formatted date and time string"},
        {R"({"seen_at":5})", "invalid value: unexpect datetime value, expected expect string"},
        {R"({"seen_at":null})", "ok"},
        {R"({"tags":{}})", "invalid type: map, expected a sequence"},
        {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"extra":{"b":1,"a":[1,{"d":1,"c":2}],"b":2}})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Kinds>(c.text), c.expect) << c.text;

    // Reads the lenient cases once more to check what they store, since "ok" in the table says
    // nothing about the value.
    auto k = read_text<Kinds>(R"({"f":3,"bytes":[0,255],"id":"+42","ids":["3","abc",4,null],"seen_at":null,)"
                              R"("extra":{"b":1,"a":[1.0,{"d":1,"c":2}],"b":2}})");
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->f, 3.0f);
    EXPECT_EQ(k->bytes, (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(k->id, 42);
    // From ["3","abc",4,null]: the digit string and the number are both taken, "abc" is dropped,
    // and null gives 0. The result is therefore shorter than the input.
    EXPECT_EQ(k->ids, (std::vector<std::int64_t>{3, 4, 0}));
    EXPECT_EQ(to_text(k->extra), R"({"a":[1.0,{"c":2,"d":1}],"b":2})");  // free JSON: sorted, last kept
}

TEST(Record, WriterFollowsDeclarationOrder) {
    Folder f;
    // This is 2^53 + 1, which a double cannot hold exactly. Writing ids as strings and reading
    // them back must keep its last digit.
    f.id = 9007199254740993;
    f.name = "a\"b";
    f.children = {1, -2};
    f.token.access_token = "t";
    EXPECT_EQ(write(f), R"({"id":"9007199254740993","name":"a\"b","children":["1","-2"],)"
                        R"("token":{"access_token":"t","refresh_token":null}})");
    // Once set, color appears between name and children, its place in the declaration, not at the
    // end.
    f.color = "red";
    std::string json = write(f);
    EXPECT_EQ(json, R"({"id":"9007199254740993","name":"a\"b","color":"red","children":["1","-2"],)"
                    R"("token":{"access_token":"t","refresh_token":null}})");
    auto back = read_text<Folder>(json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id, f.id);
    EXPECT_EQ(back->color, "red");
    EXPECT_EQ(back->children, f.children);
    // Writing the value that was read must give the same bytes, which also covers fields not
    // compared above, such as the name with its escaped quote.
    EXPECT_EQ(write(*back), json);
}

}  // namespace
}  // namespace vellora::codec
