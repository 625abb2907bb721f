/*
 * Checks the schema layer against literal text and bytes: schemas pass through JSON and back,
 * terms and document values are compared with spelled-out byte strings, and facets and JSON paths
 * are parsed and rendered. Small helpers turn a schema into JSON text, read it back, or return the
 * message when reading has to fail. Since the expected encodings are written by hand, a change of
 * format shows up here even when writer and reader still agree with each other.
 */
#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "lumidex/src/schema/schema.h"

namespace lumidex {
namespace {
namespace codec = vellora::codec;

// Takes ints so that byte lists need no casts. The inner braces select the iterator-range
// constructor, which narrows each int to a byte, so the values must stay within 0 to 255.
std::vector<uint8_t> sch_hex(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

std::string sch_json(const Schema& s) {
    codec::Writer w;
    s.write_json(w);
    return w.take();
}

// A failed schema read is recorded as a test failure and an empty Schema is handed back, so the
// checks in the calling test still run.
Schema sch_read(std::string_view text) {
    auto v = codec::parse(text);
    EXPECT_TRUE(v.ok());
    auto s = Schema::read_json(*v);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? std::move(s).value() : Schema();
}

// The text must be well-formed JSON, because the parse result is dereferenced at once. The errors
// tested through this helper are therefore those of the schema reader, not of the JSON parser.
std::string sch_read_error(std::string_view text) {
    auto s = Schema::read_json(*codec::parse(text));
    EXPECT_FALSE(s.ok());
    return s.ok() ? "" : s.error();
}

TEST(SchemaTest, FieldIdsAndLookup) {
    SchemaBuilder b;
    TextOptions text;
    text.set_indexing_options(TextFieldIndexing{});
    // Ids are dense and follow the order of adding, starting at 0; the lookups further down depend
    // on this.
    EXPECT_EQ(b.add_u64_field("id", INDEXED | STORED), 0u);
    EXPECT_EQ(b.add_text_field("name", text), 1u);
    EXPECT_EQ(b.add_text_field("text", text), 2u);
    // A name already taken and a name starting with '-' both throw. The builder stays usable
    // afterwards, and "name" keeps id 1.
    EXPECT_THROW(b.add_text_field("name", text), std::logic_error);
    EXPECT_THROW(b.add_text_field("-x", text), std::logic_error);
    Schema s = b.build();
    // Lookup is case-sensitive: "name" is found while "Name" is not, and the error carries the
    // name exactly as it was asked for.
    EXPECT_EQ(*s.get_field("name"), 1u);
    auto missing = s.get_field("Name");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), LumidexError::Kind::FieldNotFound);
    EXPECT_EQ(missing.error().text(), "Name");
}

TEST(SchemaTest, RoundTripAndMemberOrder) {
    SchemaBuilder b;
    TextOptions t;
    t.set_indexing_options(TextFieldIndexing{}.set_tokenizer("raw").set_index_option(IndexRecordOption::WithFreqsAndPositions));
    t.stored = true;
    b.add_text_field("title", t);
    b.add_i64_field("n", INDEXED | STORED | FAST);
    b.add_facet_field("tags", FacetOptions{true});
    b.add_field(FieldEntry("when", FieldType::date(DateOptions{true, true, false, true, DatePrecision::Milliseconds})));
    b.add_field(FieldEntry("obj", FieldType::json_object(JsonObjectOptions{true, std::nullopt, false, true})));
    b.add_field(FieldEntry("ip", FieldType::ip_addr(IpAddrOptions{true, false, true, false})));
    b.add_field(FieldEntry("raw", FieldType::bytes(BytesOptions{false, false, true, true})));
    Schema s = b.build();
    const std::string json = sch_json(s);
    EXPECT_EQ(sch_read(json), s);
    // The exact text is compared because the round trip above can't notice a changed member order:
    // the reader accepts members in any order. It also pins that absent indexing is written as
    // null.
    EXPECT_NE(json.find(R"({"name":"obj","type":"json_object","options":{"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":true}})"),
              std::string::npos);
    EXPECT_NE(json.find(R"({"name":"ip","type":"ip_addr","options":{"fast":true,"stored":false,"indexed":true,"fieldnorms":false}})"),
              std::string::npos);
    // Members in another order, and an unknown one.
    Schema reordered = sch_read(R"([{"options":{"stored":true},"extra":1,"type":"facet","name":"tags"}])");
    // The options came before the type in the text, so the reader can't interpret them until it
    // knows the type. The unknown member "extra" is skipped without an error.
    EXPECT_EQ(reordered.get_field_entry(0).field_type(), FieldType::facet(FacetOptions{true}));
    EXPECT_EQ(sch_json(Schema()), "[]");
    EXPECT_EQ(sch_read("[]").num_fields(), 0u);
}

TEST(FieldTypeTest, ReadingRules) {
    // An empty "indexing" object still switches indexing on and fills in defaults, unlike leaving
    // the member out, which is checked next.
    auto text = sch_read(R"([{"name":"t","type":"text","options":{"indexing":{}}}])");
    // The options are a variant read by position: 0 holds text options, 1 those of u64 and 5 those
    // of dates. Reordering the alternatives would break these lookups.
    const auto& to = std::get<0>(text.get_field_entry(0).field_type().options());
    ASSERT_TRUE(to.indexing.has_value());
    EXPECT_EQ(to.indexing->tokenizer, "default");
    EXPECT_EQ(to.indexing->record, IndexRecordOption::Basic);
    EXPECT_TRUE(to.indexing->fieldnorms);

    auto plain = sch_read(R"([{"name":"t","type":"text","options":{}}])");
    EXPECT_EQ(plain.get_field_entry(0).field_type(), FieldType::text(TextOptions{}));

    // When "fieldnorms" is missing or null it follows "indexed": a gives true, b gives false, and
    // c gives true despite the explicit null.
    auto norms = sch_read(R"([{"name":"a","type":"u64","options":{"indexed":true,"stored":false}},
                              {"name":"b","type":"u64","options":{"indexed":false,"stored":false}},
                              {"name":"c","type":"u64","options":{"indexed":true,"fieldnorms":null,"stored":false}}])");
    EXPECT_TRUE(std::get<1>(norms.get_field_entry(0).field_type().options()).fieldnorms);
    EXPECT_FALSE(std::get<1>(norms.get_field_entry(1).field_type().options()).fieldnorms);
    EXPECT_TRUE(std::get<1>(norms.get_field_entry(2).field_type().options()).fieldnorms);

    // Without a "precision" member a date field falls back to seconds.
    auto date = sch_read(R"([{"name":"d","type":"date","options":{"indexed":true,"fieldnorms":false,"stored":true}}])");
    EXPECT_EQ(std::get<5>(date.get_field_entry(0).field_type().options()).precision, DatePrecision::Seconds);

    // Type names are matched by exact case, so "Text" is an unknown variant.
    EXPECT_NE(sch_read_error(R"([{"name":"t","type":"Text","options":{}}])").find("unknown variant `Text`"), std::string::npos);
    EXPECT_NE(sch_read_error(R"([{"name":"t","type":"u64","options":{}}])").find("indexed"), std::string::npos);
    // The fallback for "fieldnorms" seen above for u64 does not extend to date and ip_addr fields:
    // there the member is required, and the message names it.
    EXPECT_NE(sch_read_error(R"([{"name":"d","type":"date","options":{"indexed":true,"stored":true}}])").find("fieldnorms"),
              std::string::npos);
    EXPECT_NE(sch_read_error(R"([{"name":"i","type":"ip_addr","options":{"fast":true,"stored":true,"indexed":true}}])")
                  .find("fieldnorms"),
              std::string::npos);
    // A member given twice is an error; neither the first nor the last one wins.
    EXPECT_NE(sch_read_error(R"([{"name":"t","name":"u","type":"text","options":{}}])").find("duplicate field `name`"),
              std::string::npos);
    EXPECT_NE(sch_read_error(R"([{"type":"text","options":{}}])").find("missing field `name`"), std::string::npos);
    EXPECT_NE(sch_read_error(R"([{"name":"t","type":"text"}])").find("missing field `options`"), std::string::npos);
    // Two fields of the same name come back as an error result, whereas the builder throws for the
    // same clash.
    EXPECT_EQ(sch_read_error(R"([{"name":"t","type":"text","options":{}},{"name":"t","type":"text","options":{}}])"),
              "Field already exists in schema t");
}

TEST(FieldTypeTest, WritingRulesAndQuestions) {
    codec::Writer w;
    // The type writes just its "type" and "options" members, so the caller has to open the object
    // before and close it after.
    w.begin_object();
    FieldType::u64(INDEXED).write_json(w);
    w.end_object();
    // INDEXED alone also turns field norms on, in line with the reader's default.
    EXPECT_EQ(w.str(), R"({"type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false}})");
    NumericOptions coerce;
    coerce.coerce = true;
    codec::Writer w2;
    w2.begin_object();
    FieldType::i64(coerce).write_json(w2);
    w2.end_object();
    // "coerce" is written when it is set; the u64 output above has no such member.
    EXPECT_EQ(w2.str(), R"({"type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":false,"coerce":true}})");
    // The record option depends on the type: a facet reports Basic, a u64 field reports none, and
    // a text field reports what its indexing options say.
    EXPECT_EQ(FieldType::facet({}).index_record_option(), IndexRecordOption::Basic);
    EXPECT_EQ(FieldType::u64({}).index_record_option(), std::nullopt);
    TextOptions t;
    t.set_indexing_options(TextFieldIndexing{}.set_index_option(IndexRecordOption::WithFreqs));
    EXPECT_EQ(FieldType::text(t).index_record_option(), IndexRecordOption::WithFreqs);
    EXPECT_TRUE(FieldType::facet({}).is_fast());
}

TEST(SchemaTest, FindField) {
    SchemaBuilder b;
    b.add_field(FieldEntry("a", FieldType::json_object({})));
    b.add_field(FieldEntry("a.b", FieldType::json_object({})));
    b.add_field(FieldEntry("x.y", FieldType::json_object({})));
    Schema s = b.build();
    // The whole name matches a field although it contains a dot, so nothing is left over as a
    // path.
    EXPECT_EQ(s.find_field("x.y"), (std::pair<Field, std::string>{2, ""}));
    // Both "a" and "a.b" could start this path. The longest field name wins, leaving "c" rather
    // than "b.c".
    EXPECT_EQ(s.find_field("a.b.c"), (std::pair<Field, std::string>{1, "c"}));
    EXPECT_EQ(s.find_field("a.color"), (std::pair<Field, std::string>{0, "color"}));
    // The dot still splits when nothing follows it, which gives field 0 with an empty path.
    EXPECT_EQ(s.find_field("a."), (std::pair<Field, std::string>{0, ""}));
    // An escaped dot is no split point, so "a" is not tried here and nothing is found.
    EXPECT_EQ(s.find_field("a\\.color"), std::nullopt);
    EXPECT_EQ(s.find_field("zzz.q"), std::nullopt);
}

TEST(TermTest, Encodings) {
    // Four zero bytes of field id, the type byte 'i', then -1 with its sign bit flipped, most
    // significant byte first. The length 13 is explicit because the literal contains zero bytes.
    EXPECT_EQ(Term::from_field_i64(0, -1).as_bytes(), std::string("\0\0\0\0i\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 13));
    EXPECT_EQ(Term::from_field_i64(0, INT64_MIN).value_bytes(), std::string(8, '\0'));
    // The bits of 1.0 are 0x3FF0000000000000, and setting the top bit gives 0xBFF0000000000000.
    EXPECT_EQ(f64_to_u64(1.0), 0xBFF0000000000000ull);
    // Unsigned order has to follow numeric order. The two zeros stay distinct neighbours: -0.0
    // maps to 0x7FFFFFFFFFFFFFFF and 0.0 to 0x8000000000000000.
    EXPECT_LT(f64_to_u64(-1.0), f64_to_u64(-0.0));
    EXPECT_LT(f64_to_u64(-0.0), f64_to_u64(0.0));
    EXPECT_LT(f64_to_u64(0.0), f64_to_u64(1.0));
    EXPECT_EQ(u64_to_f64(f64_to_u64(-2.5)), -2.5);
    EXPECT_EQ(Term::from_field_date(1, common::DateTime{1999999}), Term::from_field_date(1, common::DateTime{1000000}));
    // Cutting to seconds goes toward zero: -1500000 microseconds becomes -1000000, not -2000000.
    EXPECT_EQ(Term::from_field_date(1, common::DateTime{-1500000}), Term::from_field_date(1, common::DateTime{-1000000}));
    EXPECT_EQ(Term::from_field_i64(0, 42).debug(), "Term(type=I64, field=0, 42)");
    EXPECT_EQ(Term::from_facet(7, Facet()).debug(), "Term(type=Facet, field=7, \"/\")");
    // 300 is 0x012C and needs two bytes, so a wrong byte order in the header would show here but
    // not with small ids.
    EXPECT_EQ(Term::from_field_text(300, "ab").field(), 300u);
}

TEST(TermTest, JsonTermsAndPaths) {
    // The caller supplies the header room and the field id, here 3 in the last of four big-endian
    // bytes. The builder itself fills in the fifth byte, the type.
    std::string buf(5, '\0');
    buf[3] = 3;
    JsonTermBuilder jb(buf, false);
    jb.push_segment("a");
    jb.push_segment("b");
    jb.close_path(Type::U64);
    // The builder stops after the inner type code; the encoded value is appended by the caller.
    buf += std::string("\0\0\0\0\0\0\0\x05", 8);
    // The literal is split after \x01 because 'b' is a hex digit and would otherwise be read as
    // part of the escape.
    EXPECT_EQ(buf, std::string("\0\0\0\x03j" "a\x01" "b\0u\0\0\0\0\0\0\0\x05", 18));
    Term t = Term::from_field_and_bytes(3, Type::Json, std::string_view(buf).substr(5));
    EXPECT_EQ(t.debug(), "Term(type=Json, field=3, path=a.b, vtype=U64, 5)");
    // Popping also drops the zero byte, the type code and the value left by the previous term, so
    // the buffer is back at "a" plus its separator before "c" goes in.
    jb.pop_segment();
    jb.push_segment("c");
    jb.close_path(Type::Str);
    EXPECT_EQ(buf, std::string("\0\0\0\x03j" "a\x01" "c\0s", 10));

    std::string e1(5, '\0'), e2(5, '\0');
    JsonTermBuilder x(e1, true), y(e2, true);
    // With dots expanded, one name "k.x" and the nested names "k" and "x" must yield identical
    // terms.
    x.push_segment("k.x");
    x.close_path(Type::U64);
    y.push_segment("k");
    y.push_segment("x");
    y.close_path(Type::U64);
    EXPECT_EQ(e1, e2);

    EXPECT_EQ(json_utils::split_path("a\\.b"), (std::vector<std::string>{"a.b"}));
    // An empty path is one empty segment, not an empty list, and two dots in a row likewise
    // enclose an empty segment.
    EXPECT_EQ(json_utils::split_path(""), (std::vector<std::string>{""}));
    EXPECT_EQ(json_utils::split_path("a..b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(json_utils::column_name_for_path("attrs", "a.b", false), "attrs\x01" "a\x01" "b");
    // The escape keeps "a.b" together while splitting, but the expansion runs afterwards and turns
    // that dot into a separator too.
    EXPECT_EQ(json_utils::column_name_for_path("attrs", "a\\.b", true), "attrs\x01" "a\x01" "b");
}

TEST(FacetTest, ParseAndRender) {
    EXPECT_TRUE(Facet::from_text("/")->is_root());
    EXPECT_EQ(Facet::from_text("/")->to_path_text(), "/");
    auto ab = *Facet::from_text("/a/b");
    EXPECT_EQ(ab.encoded_str(), std::string("a\0b", 3));
    // The parsed text is /a\/b, a single segment that contains a slash. Rendering must escape it
    // again, or it would read back as two segments.
    auto slash = *Facet::from_text("/a\\/b");
    EXPECT_EQ(slash.encoded_str(), "a/b");
    EXPECT_EQ(slash.to_path_text(), "/a\\/b");
    auto back = *Facet::from_text("/a\\\\b");
    EXPECT_EQ(back.encoded_str(), "a\\b");
    EXPECT_EQ(back.to_path_text(), "/a\\\\b");
    EXPECT_EQ(*Facet::from_text(back.to_path_text()), back);
    // A trailing slash is kept as an empty last segment, so "/a/" differs from "/a".
    EXPECT_EQ(Facet::from_text("/a/")->encoded_str(), std::string("a\0", 2));
    EXPECT_FALSE(Facet::from_text("").ok());
    EXPECT_EQ(Facet::from_text("a/b").error().debug(), "FacetParseError(\"a/b\")");
    EXPECT_TRUE(Facet().is_prefix_of(*Facet::from_text("/a")));
    // The prefix test is strict: a facet is not a prefix of itself, not even the root.
    EXPECT_FALSE(Facet().is_prefix_of(Facet()));
    EXPECT_TRUE(Facet::from_text("/a")->is_prefix_of(ab));
    // A prefix has to end on a segment boundary, so sharing the first letter is not enough.
    EXPECT_FALSE(Facet::from_text("/a")->is_prefix_of(*Facet::from_text("/ab")));
}

std::vector<uint8_t> val_bytes(const Value& v) {
    std::vector<uint8_t> out;
    v.serialize(out);
    return out;
}

TEST(ValueTest, Encodings) {
    struct Case {
        Value v;
        std::vector<uint8_t> bytes;
    };
    // The two addresses are ::1 and 2001:db8::1. Their octets are stored in reading order, while
    // the expected bytes below run in reverse.
    Ipv6 loop{};
    loop[15] = 1;
    Ipv6 doc{0x20, 0x01, 0x0d, 0xb8};
    doc[15] = 1;
    // The first byte of each case is the type code. Strings, facets and byte arrays follow it with
    // a length whose final byte has the high bit set, so 0x82 means 2. Numbers are little-endian:
    // 1000000 is 0x0F4240 and appears as 0x40, 0x42, 0x0F.
    const std::vector<Case> cases = {
        {Value::u64(5), sch_hex({1, 5, 0, 0, 0, 0, 0, 0, 0})},
        {Value::i64(-1), sch_hex({2, 255, 255, 255, 255, 255, 255, 255, 255})},
        {Value::f64(1.0), sch_hex({6, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF})},
        {Value::f64(-0.0), sch_hex({6, 255, 255, 255, 255, 255, 255, 255, 0x7F})},
        {Value::f64(0.0), sch_hex({6, 0, 0, 0, 0, 0, 0, 0, 0x80})},
        {Value::boolean(true), sch_hex({9, 1})},
        {Value::str("ab"), sch_hex({0, 0x82, 0x61, 0x62})},
        {Value::facet(*Facet::from_text("/a/b")), sch_hex({3, 0x83, 0x61, 0, 0x62})},
        {Value::date(common::DateTime{1000000}), sch_hex({5, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0})},
        {Value::ip_addr(loop), sch_hex({10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {Value::ip_addr(doc), sch_hex({10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB8, 0x0D, 0x01, 0x20})},
        {Value::bytes({7, 8}), sch_hex({4, 0x82, 7, 8})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(val_bytes(c.v), c.bytes);
        common::Bytes cur(c.bytes);
        auto back = Value::deserialize(cur);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, c.v);
        // Reading must consume exactly what was written, or the next value in a record would start
        // at the wrong byte.
        EXPECT_TRUE(cur.empty());
    }
}

TEST(ValueTest, JsonObjectAndPreTokenized) {
    codec::Value o = codec::Value::object();
    // Pushed as b then a, but expected as a then b: the object is normalized when the value is
    // made.
    o.push("b", codec::Value(1));
    o.push("a", codec::Value("x"));
    auto bytes = val_bytes(Value::json_object(o));
    // A JSON object is stored without a length, so the reader has to find its end by parsing. This
    // extra byte must be left in the cursor.
    bytes.push_back(0xEE);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.end() - 1), R"({"a":"x","b":1})");
    common::Bytes cur(bytes);
    auto back = Value::deserialize(cur);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(cur[0], 0xEE);

    PreTokenizedString p{"hello", {Token(0, 5, 0, "hello")}};
    auto pb = val_bytes(Value::pre_tok_str(p));
    common::Bytes pc(pb);
    EXPECT_EQ(*Value::deserialize(pc), Value::pre_tok_str(p));
}

TEST(ValueTest, DecoderErrors) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Covers an empty input, a bool byte other than 0 and 1, an unknown code behind the extension
    // byte 7, an unknown code, a truncated number and a pre-tokenized string whose text is not
    // valid JSON.
    const std::vector<Case> cases = {
        {{}, "failed to fill whole buffer"},
        {{9, 2}, "invalid bool value on deserialization, data corrupted"},
        {{7, 1}, "No extended field type is associated with code 1"},
        {{11}, "No field type is associated with code 11"},
        {{1, 0, 0, 0}, "failed to fill whole buffer"},
        {{7, 0, 0x81, 'x'}, "Failed to parse string data as Value::PreTokStr(_)."},
    };
    for (const auto& c : cases) {
        common::Bytes cur(c.bytes);
        auto r = Value::deserialize(cur);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.text);
    }
    std::vector<uint8_t> short_u64{1, 0, 0, 0};
    common::Bytes cur(short_u64);
    (void)Value::deserialize(cur);
    // The three bytes left after the code are too few for a number, yet they are consumed.
    EXPECT_TRUE(cur.empty());
}

TEST(DocumentTest, StoredRecord) {
    SchemaBuilder b;
    Field stored = b.add_text_field("s", TextOptions{}.set_stored());
    Field other = b.add_u64_field("o", INDEXED);
    Schema s = b.build();
    Document d;
    d.add_text(stored, "one");
    // This field is indexed but not stored, so of the three values added just two reach the
    // record.
    d.add_u64(other, 9);
    d.add_field_value(stored, Value::pre_tok_str({"two", {Token(0, 3, 0, "two")}}));
    std::vector<uint8_t> out;
    d.serialize_stored(s, out);
    common::Bytes cur(out);
    auto back = Document::deserialize(cur);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->field_values().size(), 2u);
    // The pre-tokenized value comes back as plain text: storing keeps the string and drops its
    // tokens.
    EXPECT_EQ(back->field_values()[1].value, Value::str("two"));
    EXPECT_EQ(*back->get_first(stored)->as_text(), "one");

    std::vector<uint8_t> empty;
    Document().serialize_stored(s, empty);
    // A document without values is a count of zero, encoded as a single 0x80.
    EXPECT_EQ(empty, sch_hex({0x80}));
    // The count at the front promises two values, so a record cut short at whatever length must be
    // refused instead of yielding fewer values.
    for (size_t cut = 1; cut < out.size(); ++cut) {
        common::Bytes c(out.data(), cut);
        EXPECT_FALSE(Document::deserialize(c).ok()) << cut;
    }
    // Accessors do not convert between integer kinds, even when the number would fit.
    EXPECT_EQ(Value::u64(1).as_i64(), std::nullopt);
}

}  // namespace
}  // namespace lumidex
