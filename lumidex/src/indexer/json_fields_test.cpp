// JSON fields written by the segment writer into a real index folder and read
// back: the path terms with their postings and positions, the per-path
// fast-field columns, and the documents refused before anything is recorded.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "platform/file_system.h"
#include "base/log.h"
#include "libs/codec/json_text.h"
#include "libs/codec/value.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/indexer/segment_writer.h"
#include "tests/support/temp_dir.h"

namespace lumidex {
namespace {
using vellora::test_support::TempDir;

// The two index forms are switched separately, so a test can check that a field kept in one form
// leaves no trace in the other.
struct JfOptions {
    bool indexed = true;
    bool fast = false;
    bool expand_dots = false;
};

// Field 0 "attrs" (JSON), field 1 "id" (i64, indexed, fast).
Schema jf_schema(JfOptions o) {
    JsonObjectOptions j;
    j.stored = true;
    j.fast = o.fast;
    j.expand_dots_enabled = o.expand_dots;
    // Leaving j.indexing unset is what keeps the field out of the inverted index.
    if (o.indexed) {
        TextFieldIndexing i;
        // Positions must be recorded here, because jf_read_terms asks for them on each text term.
        i.set_index_option(IndexRecordOption::WithFreqsAndPositions);
        j.indexing = i;
    }
    SchemaBuilder b;
    // The order of these two calls fixes the field ids: the helpers below use 0 for attrs and 1
    // for id as plain numbers.
    b.add_field(FieldEntry("attrs", FieldType::json_object(j)));
    b.add_i64_field("id", INDEXED | FAST);
    return b.build();
}

Value jf_object(std::string_view text) {
    auto v = vellora::codec::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return Value::json_object(*v);
}

// Each text becomes a value of its own in field 0, so passing two objects gives one document with
// a JSON field of two values, not one merged object.
Document jf_doc(std::initializer_list<std::string_view> objects, int64_t id) {
    Document d;
    for (auto o : objects) d.add_field_value(0, jf_object(o));
    d.add_i64(1, id);
    return d;
}

// The path part of a JSON term: names joined by 0x01.
std::string jf_path(std::initializer_list<std::string_view> names) {
    std::string p;
    for (auto n : names) {
        if (!p.empty()) p += '\x01';
        p += n;
    }
    return p;
}

// Builds the key expected for a non-text value: path, a 0 byte, the type's code, then eight bytes
// with the highest first. For path "c" that is 1 + 1 + 1 + 8 = 11 bytes. The caller passes bits
// already in order form, for example i64_to_u64(-2) and not -2 itself.
std::string jf_value_term(const std::string& path, Type type, uint64_t bits) {
    std::string t = path + '\0' + static_cast<char>(type);
    for (int s = 56; s >= 0; s -= 8) t += static_cast<char>(bits >> s);
    return t;
}

// Neither expected key includes the field id that starts the term buffer, since jf_read_terms
// takes its keys from the dictionary section belonging to field 0 alone.
std::string jf_text_term(const std::string& path, std::string_view token) {
    return path + '\0' + 's' + std::string(token);
}

// The folder is declared before the index because members are built in that order and the index is
// created inside it; on destruction the index goes first, while its folder still exists.
struct JfIndex {
    TempDir t;
    Index index;
    explicit JfIndex(Schema s) : index(std::move(Index::create_in_folder(t.root(), std::move(s), vellora::platform::linux_file_system())).value()) {}

    // Puts all the documents into one segment, so their DocIds are their places in the list, and
    // then records that segment in the index metadata. The returned Segment is made from the new
    // meta and so knows its document count, which the segment first handed to the writer did not
    // yet have.
    Segment write(std::vector<Document> docs) {
        Segment seg = index.new_segment();
        auto w = std::move(SegmentWriter::for_segment(10'000'000, seg)).value();
        Opstamp op = 0;
        for (auto& d : docs) EXPECT_TRUE(w.add_document({op++, std::move(d)}).ok());
        // Taken before finalize, which consumes the writer.
        const uint32_t n = w.max_doc();
        EXPECT_TRUE(std::move(w).finalize().ok());
        SegmentMeta meta = index.inventory().new_segment_meta(seg.id(), n);
        IndexMeta m = std::move(index.load_metas()).value();
        // Replaces the segment list instead of adding to it: after a second call the metadata
        // would name just the newer segment.
        m.segments = {meta};
        m.opstamp = op;
        EXPECT_TRUE(index_meta::save_metas(m, index.directory()).ok());
        return index.segment(meta);
    }
};

// Every term of field 0 with its documents and, per document, its positions.
using JfPostings = std::map<std::string, std::vector<std::pair<DocId, std::vector<uint32_t>>>>;

// Reads the inverted index back without a searcher: it walks the term dictionary of field 0 and
// decodes the postings each entry points to. The result holds every key found, so comparing it
// with an expected map also catches terms that should not be there.
JfPostings jf_read_terms(const Segment& seg) {
    auto terms = std::move(CompositeFile::open(std::move(seg.open_read(SegmentComponent::Terms)).value())).value();
    auto idx = std::move(CompositeFile::open(std::move(seg.open_read(SegmentComponent::Postings)).value())).value();
    auto pos = std::move(CompositeFile::open(std::move(seg.open_read(SegmentComponent::Positions)).value())).value();
    JfPostings out;
    auto tsec = terms->open_read(0);
    // A field that was not indexed has no terms section; the empty map returned here is what the
    // test of a fast-only field expects.
    if (!tsec) return out;
    auto isec = *idx->open_read(0);
    auto psec = pos->open_read(0);
    auto dict = std::move(TermDictionary::open(*tsec)).value();
    auto stream = std::move(dict.stream()).value();
    while (stream.advance().value()) {
        const std::string key(common::as_text(stream.key()));
        // The first 0 byte is the one that ends the path. Later ones may belong to the value: U64
        // 1 alone has seven of them.
        auto info = dict.term_info_from_ord(stream.term_ord()).value();
        // Text terms carry positions; every other JSON term documents only.
        const bool text = key.find('\0') != std::string::npos && key[key.find('\0') + 1] == 's';
        const auto option = text ? IndexRecordOption::WithFreqsAndPositions : IndexRecordOption::Basic;
        // The section begins with the field's token count in eight bytes, so the postings offsets
        // are counted from byte 8.
        auto p = std::move(read_postings_from_term_info(info, isec.slice_from(8), psec ? &*psec : nullptr, option,
                                                        option))
                     .value();
        auto& docs = out[key];
        for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) {
            std::vector<uint32_t> positions;
            if (text) {
                EXPECT_TRUE(p.positions(positions).ok());
            }
            docs.emplace_back(d, positions);
        }
        // The dictionary stores the document count apart from the postings, so the two are checked
        // against each other.
        EXPECT_EQ(info.doc_freq, docs.size()) << key;
    }
    return out;
}

// Every fast-field column as (name, type) → the values of each row: texts
// through the column's dictionary, numbers back from their stored order form.
using JfColumns = std::map<std::pair<std::string, columnar::ColumnType>, std::vector<std::vector<std::string>>>;

// Type is part of the key because one path can own several columns: a path holding "t" in one
// document and 4 in another comes back as a Str entry and an I64 entry.
JfColumns jf_read_columns(const Segment& seg) {
    auto fast = std::move(seg.open_read(SegmentComponent::FastFields)).value();
    auto reader = std::move(columnar::ColumnarReader::open(fast)).value();
    JfColumns out;
    auto listed = std::move(reader.list_columns()).value();
    for (auto& [name, handle] : listed) {
        auto col = std::move(handle.open()).value();
        auto& rows = out[{name, handle.column_type()}];
        // Each row gets a vector even when the column has no value there, so a document without
        // the path shows up as {} and row numbers stay equal to DocIds.
        for (uint32_t r = 0; r < reader.num_rows(); ++r) {
            rows.emplace_back();
            for (uint64_t v : col.row_values(r)) {
                if (col.dictionary) {
                    std::vector<uint8_t> key;
                    // Text columns store ordinals, which mean nothing outside this column's
                    // dictionary, so they are resolved to the text before comparing.
                    EXPECT_TRUE(col.dictionary->term_for_ordinal(v, key).value());
                    rows.back().emplace_back(key.begin(), key.end());
                } else if (handle.column_type() == columnar::ColumnType::I64) {
                    rows.back().push_back(std::to_string(u64_to_i64(v)));
                } else if (handle.column_type() == columnar::ColumnType::F64) {
                    // A stream prints 2.5 as "2.5", where std::to_string would give "2.500000".
                    std::ostringstream f;
                    f << u64_to_f64(v);
                    rows.back().push_back(f.str());
                } else {
                    // Bool and U64 values need no mapping back, so true reads as "1".
                    rows.back().push_back(std::to_string(v));
                }
            }
        }
    }
    return out;
}

// The leaves of one array share the path a, b but split by type: 1 is a U64 term, -2 an I64 term,
// 2.5 an F64 term. The nulls and the empty object yield nothing, which the exact map comparison
// proves. The date is 11:00:00 UTC once its offset is taken off and the .750 is cut, or
// 1,709,204,400 seconds.
TEST(JsonFieldTest, MembersBecomePathTermsOfTheirValueTypes) {
    JfIndex ix(jf_schema({}));
    Segment seg = ix.write({jf_doc({R"({"a": {"b": [1, -2, 2.5, true, null, "x y"]}, "c": "2024-02-29T12:00:00.750+01:00"})"},
                                   0),
                            jf_doc({R"({"a": {"b": 18446744073709551615}, "n": null, "e": {}})"}, 1)});
    const std::string ab = jf_path({"a", "b"});
    const JfPostings want = {
        {jf_text_term(ab, "x"), {{0, {0}}}},
        {jf_text_term(ab, "y"), {{0, {1}}}},
        {jf_value_term(ab, Type::F64, f64_to_u64(2.5)), {{0, {}}}},
        {jf_value_term(ab, Type::I64, i64_to_u64(-2)), {{0, {}}}},
        {jf_value_term(ab, Type::Bool, 1), {{0, {}}}},
        {jf_value_term(ab, Type::U64, 1), {{0, {}}}},
        {jf_value_term(ab, Type::U64, UINT64_MAX), {{1, {}}}},
        // A date-time text is one date term of its UTC second, and no text terms.
        {jf_value_term("c", Type::Date, i64_to_u64(1'709'204'400'000'000)), {{0, {}}}},
    };
    EXPECT_EQ(jf_read_terms(seg), want);

    // Token count of the field: five values and two text tokens in d0, one value in d1.
    auto idx = std::move(CompositeFile::open(std::move(seg.open_read(SegmentComponent::Postings)).value())).value();
    auto head = std::move(idx->open_read(0)->read_bytes_range(0, 8)).value();
    EXPECT_EQ(common::load_u64_le(head.data()), 8u);

    // The stored document gives the object back.
    auto store = std::move(StoreReader::open(std::move(seg.open_read(SegmentComponent::Store)).value(), 2)).value();
    auto d1 = std::move(store.get(1)).value();
    // Stops the test before the pointer is dereferenced on the next line.
    ASSERT_NE(d1.get_first(0), nullptr);
    EXPECT_EQ(*d1.get_first(0), jf_object(R"({"a": {"b": 18446744073709551615}, "n": null, "e": {}})"));
}

// A value starts one position beyond the end of the text before it. On path t, "a b" takes 0 and
// 1, so the next text starts at 3 and not 2, and the one after it at 5. The gap keeps a phrase
// from matching across two values. Path u counts for itself, and a new document starts at 0 again.
TEST(JsonFieldTest, TextOnOnePathContinuesItsPositionsAcrossValues) {
    JfIndex ix(jf_schema({}));
    Segment seg = ix.write({jf_doc({R"({"t": "a b", "u": "a"})", R"({"t": ["b", "c"]})"}, 0), jf_doc({R"({"t": "c"})"}, 1)});
    const JfPostings want = {
        {jf_text_term("t", "a"), {{0, {0}}}},
        {jf_text_term("t", "b"), {{0, {1, 3}}}},
        {jf_text_term("t", "c"), {{0, {5}}, {1, {0}}}},
        {jf_text_term("u", "a"), {{0, {0}}}},
    };
    EXPECT_EQ(jf_read_terms(seg), want);
}

TEST(JsonFieldTest, ExpandDotsMakesDottedNamesNestedPaths) {
    struct Case {
        bool expand_dots;
        bool same;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        JfIndex ix(jf_schema({.indexed = true, .fast = true, .expand_dots = c.expand_dots}));
        // The same number is written once under a dotted name and once under a nested one; the
        // option decides whether the two documents meet in one term and one column.
        Segment seg = ix.write({jf_doc({R"({"k.x": 1})"}, 0), jf_doc({R"({"k": {"x": 1}})"}, 1)});
        const auto terms = jf_read_terms(seg);
        const auto columns = jf_read_columns(seg);
        if (c.same) {
            EXPECT_EQ(terms, (JfPostings{{jf_value_term(jf_path({"k", "x"}), Type::U64, 1), {{0, {}}, {1, {}}}}}));
            // The term for 1 is typed U64 while its column is I64: the inverted index and the fast
            // fields choose number types by different rules.
            EXPECT_EQ(columns.count({"attrs\x01k\x01x", columnar::ColumnType::I64}), 1u);
            EXPECT_EQ(columns.size(), 2u);  // with id
        } else {
            EXPECT_EQ(terms, (JfPostings{{jf_value_term(jf_path({"k", "x"}), Type::U64, 1), {{1, {}}}},
                                         {jf_value_term("k.x", Type::U64, 1), {{0, {}}}}}));
            EXPECT_EQ(columns.count({"attrs\x01k.x", columnar::ColumnType::I64}), 1u);
            EXPECT_EQ(columns.count({"attrs\x01k\x01x", columnar::ColumnType::I64}), 1u);
        }
    }
}

// Whole numbers go to an I64 column while they fit: 9223372036854775807 does, and one more needs
// U64. Text is stored whole, so "x y" stays a single value. In the second document, a.b gathers 7,
// 6 and 8 from an array and from a second object, in document order and unsorted.
TEST(JsonFieldTest, FastFieldGetsOneColumnPerPathAndValueType) {
    JfIndex ix(jf_schema({.indexed = false, .fast = true}));
    Segment seg = ix.write({
        jf_doc({R"({"a": {"b": 5}, "big": 9223372036854775808, "edge": 9223372036854775807, "neg": -3,
                   "f": 1.5, "on": true, "s": "x y", "mixed": "t", "n": null})"},
               0),
        jf_doc({R"({"a": {"b": [7, 6]}, "mixed": 4})", R"({"a": {"b": 8}})"}, 1),
    });
    using CT = columnar::ColumnType;
    const JfColumns want = {
        {{"attrs\x01" "a\x01" "b", CT::I64}, {{"5"}, {"7", "6", "8"}}},
        {{"attrs\x01" "big", CT::U64}, {{"9223372036854775808"}, {}}},
        {{"attrs\x01" "edge", CT::I64}, {{"9223372036854775807"}, {}}},
        {{"attrs\x01" "neg", CT::I64}, {{"-3"}, {}}},
        {{"attrs\x01" "f", CT::F64}, {{"1.5"}, {}}},
        {{"attrs\x01" "on", CT::Bool}, {{"1"}, {}}},
        {{"attrs\x01" "s", CT::Str}, {{"x y"}, {}}},
        {{"attrs\x01" "mixed", CT::Str}, {{"t"}, {}}},
        {{"attrs\x01" "mixed", CT::I64}, {{}, {"4"}}},
        {{"id", CT::I64}, {{"0"}, {"1"}}},
    };
    const JfColumns got = jf_read_columns(seg);
    EXPECT_EQ(got, want);
    // Nothing of a field that is only fast reaches the inverted index.
    EXPECT_TRUE(jf_read_terms(seg).empty());
}

// Counts the limit in path names: nested(19) gives "v" and 19 times "k", 20 names, and keeps its
// column; nested(20) has 21 names and gets none. The deeper document is still accepted and still
// indexed.
TEST(JsonFieldTest, FastFieldsStopTwentyLevelsBelowTheTopObject) {
    // Depth 20 values sit under 19 nested objects below the top one.
    auto nested = [](int levels) {
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += R"({"k": )";
            close += "}";
        }
        return R"({"v": )" + open + "1" + close + "}";
    };
    JfIndex ix(jf_schema({.indexed = true, .fast = true}));
    Segment seg = ix.write({jf_doc({nested(19)}, 0), jf_doc({nested(20)}, 1)});
    // Spells out the one column expected: the field name, "v", then one "k" for each of the 19
    // nested objects.
    std::string col = "attrs\x01v";
    for (int i = 0; i < 19; ++i) col += "\x01k";
    const auto columns = jf_read_columns(seg);
    ASSERT_EQ(columns.count({col, columnar::ColumnType::I64}), 1u);
    EXPECT_EQ(columns.at({col, columnar::ColumnType::I64}), (std::vector<std::vector<std::string>>{{"1"}, {}}));
    // The second column is id, so the value that is too deep has not ended up under some shortened
    // name.
    EXPECT_EQ(columns.size(), 2u);
    // The inverted index has no depth limit.
    EXPECT_EQ(jf_read_terms(seg).size(), 2u);
}

// A refused document must be checked as a whole before any of it is recorded. Most cases therefore
// put a good value, "zzz", ahead of the bad one: had it been written first, its term or column
// value would show up next to the "q" of the document that follows.
TEST(JsonFieldTest, RefusedDocumentsLeaveNothingBehind) {
    struct Case {
        JfOptions options;
        std::function<Document()> doc;
        std::string text;
    };
    // With "attrs" and one separator in front, the column name is 5 + 1 + 65,530 = 65,536 bytes,
    // one more than allowed.
    const std::string long_key(65'530, 'k');
    const std::vector<Case> cases = {
        {{}, [] {
             Document d;
             d.add_field_value(0, jf_object(R"({"a": "zzz"})"));
             d.add_text(0, "not an object");
             return d;
         },
         "Expected a Json for field \"attrs\""},
        {{.indexed = false, .fast = true}, [] {
             Document d;
             d.add_field_value(0, Value::u64(3));
             return d;
         },
         "Expected a Json for field \"attrs\""},
        {{.indexed = true, .fast = true}, [] {
             Document d;
             d.add_field_value(0, jf_object(R"({"a": "zzz", "b": {"c\u0000d": 1}})"));
             return d;
         },
         "Field \"attrs\": a JSON key holding a 0 byte cannot name a fast-field column"},
        {{.indexed = true, .fast = true}, [&] {
             Document d;
             d.add_field_value(0, jf_object(R"({"a": "zzz", ")" + long_key + R"(": 1})"));
             return d;
         },
         "Field \"attrs\": a JSON path of 65536 bytes is longer than a fast-field column name may be (65535)"},
    };
    for (const auto& c : cases) {
        JfIndex ix(jf_schema(c.options));
        Segment seg = ix.index.new_segment();
        auto w = std::move(SegmentWriter::for_segment(10'000'000, seg)).value();
        Document bad = c.doc();
        // The id value is valid, so a 9 in the id column would betray a document refused halfway.
        bad.add_i64(1, 9);
        auto r = w.add_document({0, std::move(bad)});
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind(), LumidexError::Kind::SchemaError);
        EXPECT_EQ(r.error().text(), c.text);
        // The next document has row 0 and is the only one indexed.
        ASSERT_TRUE(w.add_document({1, jf_doc({R"({"a": "q"})"}, 7)}).ok());
        // finalize gives the opstamps of the documents kept; the refused one had opstamp 0 and
        // must be missing.
        EXPECT_EQ(std::move(std::move(w).finalize()).value(), (std::vector<Opstamp>{1}));
        const auto columns = jf_read_columns(seg);
        EXPECT_EQ(columns.at({"id", columnar::ColumnType::I64}), (std::vector<std::vector<std::string>>{{"7"}}));
        if (c.options.fast) {
            // The columns are id and the path "a"; the keys of the refused document must not have
            // created one of their own.
            EXPECT_EQ(columns.size(), 2u) << c.text;
            EXPECT_EQ(columns.at({"attrs\x01" "a", columnar::ColumnType::Str}),
                      (std::vector<std::vector<std::string>>{{"q"}}));
        }
        if (c.options.indexed) {
            EXPECT_EQ(jf_read_terms(seg), (JfPostings{{jf_text_term("a", "q"), {{0, {0}}}}})) << c.text;
        }
    }
}

// An oversized term costs just itself: the document is accepted and its "short" member is indexed.
// The field is not fast here, since a key of this length would have the document refused for its
// column name.
TEST(JsonFieldTest, TermsPastTheKeyLimitAreDroppedWithAWarning) {
    // The info level lets warnings through to the sink that the last two checks read.
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::info));
    auto sink = std::make_shared<vellora::log::CaptureSink>();
    vellora::log::add_sink(sink);
    // Path 65,530 bytes: a number's term is 5 + 65,530 + 2 + 8 bytes, a text's with "ok" 5 + 65,530 + 2 + 2.
    const std::string key(65'530, 'k');
    JfIndex ix(jf_schema({}));
    Segment seg = ix.write({jf_doc({R"({")" + key + R"(": [1, "ok"], "short": 2})"}, 0)});
    EXPECT_EQ(jf_read_terms(seg), (JfPostings{{jf_value_term("short", Type::U64, 2), {{0, {}}}}}));
    EXPECT_TRUE(sink->contains("A JSON term exceeding the term map's key limit (65545>65535) was dropped."));
    EXPECT_TRUE(sink->contains("A JSON term exceeding the term map's key limit (65539>65535) was dropped."));
}

}  // namespace
}  // namespace lumidex
