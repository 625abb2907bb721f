// A segment built by the segment writer in a real index folder, named in
// meta.json and read back file by file; the recorders and the writer's
// refusals and sizing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/file_system.h"
#include "base/log.h"
#include "lumidex/columnar/column_values.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/indexer/segment_writer.h"
#include "tests/support/temp_dir.h"

namespace lumidex {
namespace {
using vellora::test_support::TempDir;

// Field numbers follow the order of declaration: title becomes field 0 and id field 1. The
// document builder, the expected keys and the section lookups below use these numbers directly, so
// a new field has to go after them. Title is stored and indexed with positions but is not a fast
// field, while id is indexed, fast and stored.
Schema sw_schema(const std::string& tokenizer = "default") {
    SchemaBuilder b;
    TextFieldIndexing i;
    i.set_tokenizer(tokenizer).set_index_option(IndexRecordOption::WithFreqsAndPositions);
    TextOptions t;
    t.set_indexing_options(i).set_stored();
    b.add_text_field("title", t);
    b.add_i64_field("id", INDEXED | FAST | STORED);
    return b.build();
}

Document sw_doc(const std::string& title, int64_t id) {
    Document d;
    d.add_text(0, title);
    d.add_i64(1, id);
    return d;
}

struct SwIndex {
    // Declared before the index, so the folder exists when the index is created in it and outlives
    // the index on destruction.
    TempDir t;
    Index index;
    explicit SwIndex(Schema s) : index(std::move(Index::create_in_folder(t.root(), std::move(s), vellora::platform::linux_file_system())).value()) {}

    // Writes the documents into one segment named in meta.json.
    Segment write(std::vector<Document> docs, std::vector<Opstamp>* opstamps = nullptr) {
        // Opstamps count up from 0, so after the loop `op` equals the number of documents and
        // becomes the opstamp in meta.json. The segment list is replaced, not extended: a second
        // call on the same index leaves only its own segment named there.
        Segment seg = index.new_segment();
        auto w = std::move(SegmentWriter::for_segment(10'000'000, seg)).value();
        Opstamp op = 0;
        for (auto& d : docs) EXPECT_TRUE(w.add_document({op++, std::move(d)}).ok());
        // Read before `finalize`, which is called on an rvalue and consumes the writer.
        const uint32_t n = w.max_doc();
        auto stamps = std::move(std::move(w).finalize()).value();
        if (opstamps) *opstamps = stamps;
        SegmentMeta meta = index.inventory().new_segment_meta(seg.id(), n);
        IndexMeta m = std::move(index.load_metas()).value();
        m.segments = {meta};
        m.opstamp = op;
        EXPECT_TRUE(index_meta::save_metas(m, index.directory()).ok());
        return index.segment(meta);
    }
};

// One field's share of the three inverted-index files. `tokens` is the count stored ahead of the
// postings, and `positions` stays empty when the positions file has no section for the field.
struct SwField {
    TermDictionary dict;
    FileSlice postings;
    std::optional<FileSlice> positions;
    uint64_t tokens = 0;
};

SwField sw_open_field(const Segment& seg, Field f) {
    auto terms = std::move(CompositeFile::open(std::move(seg.open_read(SegmentComponent::Terms)).value())).value();
    auto idx = std::move(CompositeFile::open(std::move(seg.open_read(SegmentComponent::Postings)).value())).value();
    auto pos = std::move(CompositeFile::open(std::move(seg.open_read(SegmentComponent::Positions)).value())).value();
    // Each field's postings section opens with a little-endian 64-bit token count. Term infos hold
    // offsets counted from the end of that header, hence the slice from byte 8; passing the whole
    // section would shift each list by eight bytes. The section is dereferenced unchecked, so the
    // helper is for indexed fields only.
    auto isec = *idx->open_read(f);
    auto head = std::move(isec.read_bytes_range(0, 8)).value();
    return {std::move(TermDictionary::open(*terms->open_read(f))).value(), isec.slice_from(8), pos->open_read(f),
            common::load_u64_le(head.data())};
}

// The key is the bare value bytes without a field prefix, as each field has its own dictionary.
// The second `value()` needs the term to exist, so tests for absence ask the dictionary itself.
// Positions are requested as both the recorded and the wanted option, which suits title but not
// id.
SegmentPostings sw_postings(const SwField& f, const std::string& key) {
    auto info = std::move(f.dict.get(common::as_bytes(key))).value().value();
    return std::move(read_postings_from_term_info(info, f.postings, f.positions ? &*f.positions : nullptr,
                                                  IndexRecordOption::WithFreqsAndPositions,
                                                  IndexRecordOption::WithFreqsAndPositions)).value();
}

TEST(SegmentWriterTest, ThreeDocumentCorpusReadBackFileByFile) {
    SwIndex ix(sw_schema());
    std::vector<Opstamp> stamps;
    Segment seg = ix.write({sw_doc("a b", 0), sw_doc("a a c", 1), sw_doc("b c d e", 2)}, &stamps);
    EXPECT_EQ(stamps, (std::vector<Opstamp>{0, 1, 2}));

    // The six files, each ending in a footer; no temporary store.
    const std::string id = seg.id().uuid_string();
    for (const char* ext : {".idx", ".pos", ".term", ".fieldnorm", ".fast", ".store"}) {
        const auto path = ix.t.root() / (id + ext);
        ASSERT_TRUE(std::filesystem::exists(path)) << ext;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GE(raw.size(), 8u);
        EXPECT_EQ(std::vector<uint8_t>(raw.end() - 4, raw.end()), (std::vector<uint8_t>{0x39, 0x05, 0, 0})) << ext;
    }
    EXPECT_FALSE(std::filesystem::exists(ix.t.root() / (id + ".store.temp")));
    auto metas = std::move(ix.index.load_metas()).value();
    ASSERT_EQ(metas.segments.size(), 1u);
    EXPECT_EQ(metas.segments[0].max_doc(), 3u);

    // Term dictionary of title: a..e with their document frequencies.
    SwField title = sw_open_field(seg, 0);
    // The three titles hold 2 + 3 + 4 tokens; repeats count here, unlike in the document
    // frequencies below.
    EXPECT_EQ(title.tokens, 9u);
    auto stream = std::move(title.dict.stream()).value();
    std::vector<std::pair<std::string, uint32_t>> terms;
    while (stream.advance().value()) {
        terms.emplace_back(std::string(common::as_text(stream.key())),
                           title.dict.term_info_from_ord(stream.term_ord()).value().doc_freq);
    }
    // The stream runs in key order, so comparing whole vectors checks the sorting too. "a" occurs
    // three times but in two documents, which gives a frequency of 2.
    EXPECT_EQ(terms, (std::vector<std::pair<std::string, uint32_t>>{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 1}, {"e", 1}}));
    auto a = sw_postings(title, "a");
    EXPECT_EQ(a.doc(), 0u);
    EXPECT_EQ(a.term_freq(), 1u);
    EXPECT_EQ(a.advance(), 1u);
    EXPECT_EQ(a.term_freq(), 2u);
    // The second document is "a a c", so its two occurrences of "a" stand at positions 0 and 1.
    std::vector<uint32_t> positions;
    ASSERT_TRUE(a.positions(positions).ok());
    EXPECT_EQ(positions, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(a.advance(), TERMINATED);

    // The id field: indexed terms of the order-mapped values.
    SwField idf = sw_open_field(seg, 1);
    EXPECT_EQ(idf.dict.num_terms(), 3u);
    // The dictionary stores the mapped bytes of the integer, so the key is built through `Term`
    // and not from the text "1".
    auto one = std::move(idf.dict.get(common::as_bytes(Term::from_field_i64(1, 1).value_bytes()))).value();
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->doc_freq, 1u);

    // Field norms.
    auto norms = std::move(FieldNormReaders::open(std::move(seg.open_read(SegmentComponent::FieldNorms)).value(), 3)).value();
    auto tn = std::move(norms.get_field(0)).value().value();
    // Titles this short get a norm id equal to their token count: 2, 3 and 4.
    EXPECT_EQ(tn.fieldnorm_id(0), 2);
    EXPECT_EQ(tn.fieldnorm_id(1), 3);
    EXPECT_EQ(tn.fieldnorm_id(2), 4);

    // Fast fields: the columnar footer and the order-mapped ids.
    auto fast = std::move(seg.open_read(SegmentComponent::FastFields)).value();
    auto fb = std::move(fast.read_bytes()).value();
    ASSERT_GE(fb.len(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(fb.data() + fb.len() - 12, fb.data() + fb.len()),
              (std::vector<uint8_t>{0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
    auto columnar = std::move(columnar::ColumnarReader::open(fast)).value();
    auto cols = std::move(columnar.read_columns("id")).value();
    ASSERT_EQ(cols.size(), 1u);
    auto col = std::move(cols[0].open_u64_lenient()).value().value();
    // The lenient open hands out the column's raw 64-bit values, so the expected ids go through
    // the same signed-to-unsigned mapping before they are compared.
    for (uint32_t d = 0; d < 3; ++d) EXPECT_EQ(col.values->get_val(d), i64_to_u64(d));

    // Stored documents.
    auto store = std::move(StoreReader::open(std::move(seg.open_read(SegmentComponent::Store)).value(), 10)).value();
    const char* titles[] = {"a b", "a a c", "b c d e"};
    for (uint32_t d = 0; d < 3; ++d) {
        auto doc = std::move(store.get(d)).value();
        ASSERT_NE(doc.get_first(0), nullptr);
        EXPECT_EQ(*doc.get_first(0)->as_text(), titles[d]);
        EXPECT_EQ(doc.get_first(1)->as_i64(), std::optional<int64_t>(d));
    }
}

TEST(SegmentWriterTest, SecondStringAndLongTokens) {
    // The filter must let the writer's warning through, and the sink must be attached before any
    // document is added, or the check on the dropped token finds nothing.
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::info));
    auto sink = std::make_shared<vellora::log::CaptureSink>();
    vellora::log::add_sink(sink);
    {
        SwIndex ix(sw_schema());
        Document d;
        d.add_text(0, "a b");
        d.add_text(0, "c");
        Segment seg = ix.write({std::move(d)});
        auto c = sw_postings(sw_open_field(seg, 0), "c");
        std::vector<uint32_t> p;
        ASSERT_TRUE(c.positions(p).ok());
        // Values of one field share a single run of positions with a gap between them. "a" and "b"
        // take 0 and 1, the first string ends at 2, and the gap of one moves "c" to 3. Without the
        // gap a phrase query for "b c" would match across the two strings.
        EXPECT_EQ(p, (std::vector<uint32_t>{3}));
    }
    {
        SwIndex ix(sw_schema("raw"));
        Document d;
        // The raw tokenizer turns each string into one token, so these two lie on either side of
        // the limit: 65530 bytes is kept, 65531 is dropped. The dropped token is not counted in
        // the field's total either, and the document itself is still accepted.
        d.add_text(0, std::string(65530, 'x'));
        d.add_text(0, std::string(65531, 'y'));
        Segment seg = ix.write({std::move(d)});
        SwField f = sw_open_field(seg, 0);
        EXPECT_EQ(f.dict.num_terms(), 1u);
        EXPECT_TRUE(f.dict.get(common::as_bytes(std::string(65530, 'x'))).value().has_value());
        EXPECT_EQ(f.tokens, 1u);
        EXPECT_TRUE(sink->contains("A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search for MAX_TOKEN_LEN "
                                   "in the documentation for more information."));
    }
}

TEST(SegmentWriterTest, RefusedDocumentLeavesNothingBehind) {
    SwIndex ix(sw_schema());
    Segment seg = ix.index.new_segment();
    auto w = std::move(SegmentWriter::for_segment(10'000'000, seg)).value();
    Document bad;
    // The valid text comes before the wrongly typed id on purpose: a writer that recorded values
    // as it met them would already have "zzz" in its term table when it reached the error.
    bad.add_text(0, "zzz");
    bad.add_u64(1, 5);
    auto r = w.add_document({0, std::move(bad)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LumidexError::Kind::SchemaError);
    EXPECT_EQ(r.error().text(), "Expected a I64 for field id");
    Document stored_only_ok = sw_doc("q", 7);
    ASSERT_TRUE(w.add_document({1, std::move(stored_only_ok)}).ok());
    // The refused document used up no document id, so the next one becomes document 0, and its
    // opstamp, norm and column row line up at that index.
    EXPECT_EQ(w.max_doc(), 1u);
    auto stamps = std::move(std::move(w).finalize()).value();
    EXPECT_EQ(stamps, (std::vector<Opstamp>{1}));
    auto fast = std::move(seg.open_read(SegmentComponent::FastFields)).value();
    auto columnar = std::move(columnar::ColumnarReader::open(fast)).value();
    EXPECT_EQ(columnar.num_rows(), 1u);
    auto col = std::move(std::move(columnar.read_columns("id")).value()[0].open_u64_lenient()).value().value();
    EXPECT_EQ(col.values->get_val(0), i64_to_u64(7));
    SwField f = sw_open_field(seg, 0);
    EXPECT_FALSE(f.dict.get(common::as_bytes("zzz")).value().has_value());
    EXPECT_TRUE(f.dict.get(common::as_bytes("q")).value().has_value());
}

TEST(SegmentWriterTest, BudgetSizing) {
    // A third of the budget is taken by whole-number division and must be strictly above the
    // table's size. The smallest table is 16 * 1024 = 16384 bytes; 49154 / 3 gives 16384, which is
    // not above it, while 49155 / 3 gives 16385 and passes.
    auto small = initial_table_size(49154);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().kind(), LumidexError::Kind::InvalidArgument);
    EXPECT_EQ(small.error().text(),
              "per thread memory budget (=49154) is too small. Raise the memory budget or lower the number of threads.");
    // 3,000,000 / 3 = 1,000,000 lies between 16 * 32768 = 524288 and 16 * 65536 = 1048576, so
    // 32768 is chosen. The next two rows straddle 16 * 524288 = 8388608: their thirds are 8388608
    // and 8388609. The last budget would allow far more, but the exponent stops at 19.
    const std::vector<std::pair<uint64_t, size_t>> rows = {
        {49155, 1024}, {3'000'000, 32768}, {25'165'826, 262144}, {25'165'827, 524288}, {4'000'000'000, 524288}};
    for (auto [budget, buckets] : rows) EXPECT_EQ(initial_table_size(budget).value(), buckets) << budget;

    SwIndex ix(sw_schema());
    auto w = std::move(SegmentWriter::for_segment(3'000'000, ix.index.new_segment())).value();
    EXPECT_EQ(w.term_table_buckets(), 32768u);
    const uint64_t before = w.mem_usage();
    // Buckets, the norm buffers' capacities and the store's buffers are all counted.
    EXPECT_GE(before, 16u * 32768 + 1000);
    // Each title brings a new word, so the growth comes from new terms and postings as well as
    // from the per-document data. The repeated opstamp 0 is accepted: the writer does not need
    // opstamps to be distinct.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.add_document({0, sw_doc("word" + std::to_string(i) + " other", i)}).ok());
    EXPECT_GT(w.mem_usage(), before);
}

// Reads every file of a segment whole; the first error ends the walk.
vellora::Result<size_t, std::string> sw_read_segment(const Segment& seg, uint32_t max_doc) {
    auto fail = [](std::string s) { return vellora::Result<size_t, std::string>(vellora::err(std::move(s))); };
    // A tally of postings visited plus the low bit of each id value. The callers look only at
    // whether the walk succeeded, so the number itself carries no meaning.
    size_t seen = 0;
    std::vector<CompositeFile> files;
    // The order here fixes the indexes used below: 0 is terms, 1 is postings, 2 is positions.
    for (auto c : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
        auto f = seg.open_read(c);
        if (!f.ok()) return fail(f.error().debug());
        auto cf = CompositeFile::parse(*f);
        if (!cf.ok()) return fail(cf.error().to_string());
        files.push_back(std::move(cf).value());
    }
    for (Field field = 0; field < 2; ++field) {
        auto tsec = files[0].open_read(field);
        auto isec = files[1].open_read(field);
        auto psec = files[2].open_read(field);
        // The length test must come before the slice from byte 8 below, as a damaged section table
        // can yield a section shorter than its token count.
        if (!tsec || !isec || !psec || isec->len() < 8) return fail("missing section");
        auto dict = TermDictionary::open(*tsec);
        if (!dict.ok()) return fail(dict.error().to_string());
        auto stream = dict->stream();
        if (!stream.ok()) return fail(stream.error().to_string());
        // Title was recorded with frequencies and positions, id with document ids alone. Reading a
        // list with the wrong option would decode its bytes in the wrong layout.
        const auto option = field == 0 ? IndexRecordOption::WithFreqsAndPositions : IndexRecordOption::Basic;
        for (;;) {
            auto more = stream->advance();
            if (!more.ok()) return fail(more.error().to_string());
            if (!*more) break;
            auto info = dict->term_info_from_ord(stream->term_ord());
            if (!info.ok()) return fail(info.error().to_string());
            auto p = read_postings_from_term_info(*info, isec->slice_from(8), &*psec, option, option);
            if (!p.ok()) return fail(p.error().to_string());
            std::vector<uint32_t> pos;
            for (DocId d = p->doc(); d != TERMINATED; d = p->advance()) {
                // Decoding positions for each document makes the walk reach the positions file,
                // which iterating over document ids alone need not do.
                if (field == 0 && !p->positions(pos).ok()) return fail("positions");
                ++seen;
            }
        }
    }
    auto nf = seg.open_read(SegmentComponent::FieldNorms);
    if (!nf.ok()) return fail(nf.error().debug());
    auto norms = FieldNormReaders::open(*nf, max_doc);
    if (!norms.ok()) return fail(norms.error().to_string());
    for (Field field = 0; field < 2; ++field) {
        auto r = norms->get_field(field);
        if (!r.ok()) return fail(r.error().to_string());
    }
    auto ff = seg.open_read(SegmentComponent::FastFields);
    if (!ff.ok()) return fail(ff.error().debug());
    auto columnar = columnar::ColumnarReader::open(*ff);
    if (!columnar.ok()) return fail(columnar.error().to_string());
    auto cols = columnar->read_columns("id");
    if (!cols.ok()) return fail(cols.error().to_string());
    for (const auto& h : *cols) {
        auto c = h.open_u64_lenient();
        if (!c.ok()) return fail(c.error().to_string());
        // The column may come back empty or without values, and both are passed over instead of
        // being treated as errors.
        if (*c && (*c)->values) {
            for (uint32_t i = 0; i < (*c)->values->num_values(); ++i) seen += (*c)->values->get_val(i) & 1;
        }
    }
    auto sf = seg.open_read(SegmentComponent::Store);
    if (!sf.ok()) return fail(sf.error().debug());
    auto store = StoreReader::open(*sf, 4);
    if (!store.ok()) return fail(store.error().to_string());
    for (uint32_t d = 0; d < max_doc; ++d) {
        auto doc = store->get(d);
        if (!doc.ok()) return fail(doc.error().to_string());
    }
    return seen;
}

TEST(SegmentWriterTest, DamagedSegmentFilesGiveErrorsNotCrashes) {
    SwIndex ix(sw_schema());
    std::vector<Document> docs;
    // "common" is in all 140 documents, "rare" in the 47 whose number divides by 3, and "word" and
    // "here" in the other 93, so the lists differ in length.
    for (int i = 0; i < 140; ++i) docs.push_back(sw_doc(i % 3 ? "common word here" : "common rare", i));
    Segment seg = ix.write(std::move(docs));
    // The intact segment has to read without error first; otherwise the failures expected below
    // would say nothing about the damage.
    ASSERT_TRUE(sw_read_segment(seg, 140).ok()) << sw_read_segment(seg, 140).error();
    const std::string id = seg.id().uuid_string();
    // The fixed seed makes the sampled offsets repeatable. One generator serves all six files in
    // turn, so changing the list of extensions or a file's size also changes the offsets drawn for
    // later files.
    std::mt19937 rng(11);
    for (const char* ext : {".idx", ".pos", ".term", ".fieldnorm", ".fast", ".store"}) {
        SCOPED_TRACE(ext);
        const auto path = ix.t.root() / (id + ext);
        std::vector<uint8_t> orig;
        {
            std::ifstream in(path, std::ios::binary);
            orig.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        auto put = [&](const std::vector<uint8_t>& bytes) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        };
        // Each cut loses at least the last byte, and with it a complete footer, so an error is
        // required for every length, even when a single byte is gone.
        for (size_t len : {size_t{0}, size_t{7}, orig.size() / 3, orig.size() - 1}) {
            put(std::vector<uint8_t>(orig.begin(), orig.begin() + len));
            EXPECT_FALSE(sw_read_segment(seg, 140).ok()) << len;
        }
        // Every byte of the small files, a seeded sample of the larger ones.
        std::vector<size_t> at;
        // At 400 bytes or fewer each offset is tried. Above that, 300 random offsets are joined by
        // the last 100, and the size is then large enough for the subtraction not to wrap.
        if (orig.size() <= 400) {
            for (size_t i = 0; i < orig.size(); ++i) at.push_back(i);
        } else {
            for (int k = 0; k < 300; ++k) at.push_back(rng() % orig.size());
            for (size_t k = orig.size() - 100; k < orig.size(); ++k) at.push_back(k);  // tables and footers
        }
        for (size_t i : at) {
            auto bad = orig;
            // Flipping all eight bits guarantees that the byte changes. Each round starts from a
            // fresh copy, so exactly one byte is wrong at a time.
            bad[i] ^= 0xFF;
            put(bad);
            (void)sw_read_segment(seg, 140);
        }
        // The walk reads all six files, so this one must be whole again before the next is
        // damaged, or errors would come from the wrong file.
        put(orig);
    }
    EXPECT_TRUE(sw_read_segment(seg, 140).ok());
}

TEST(PostingsRecorderTest, ListsAsRecorded) {
    IndexingContext ctx(1024);
    // Finds a term by scanning the table, then returns its recorder record along with the raw
    // bytes gathered from the arena. The four-iterator `std::equal` also compares lengths, so a
    // key that is merely a prefix of another does not match.
    auto list_of = [&](Bytes key) {
        auto entries = ctx.term_index.iter();
        for (const auto& e : entries) {
            if (std::equal(e.key.begin(), e.key.end(), key.begin(), key.end())) {
                RecorderRecord r = read_recorder(ctx, e.value_addr);
                std::vector<uint8_t> bytes;
                r.list.read_to_end(ctx.arena, bytes);
                return std::make_pair(r, bytes);
            }
        }
        ADD_FAILURE() << "no such term";
        return std::make_pair(RecorderRecord{}, std::vector<uint8_t>{});
    };
    auto tokens_at = [](std::vector<uint64_t> positions) {
        PreTokenizedString s;
        for (uint64_t p : positions) s.tokens.push_back(Token(0, 1, p, "t"));
        return s;
    };
    PostingsWriter freq(RecorderKind::TermFrequency, false);
    // The explicit length is needed because the literal starts with zero bytes. The token text is
    // appended to these five bytes, so "t" is looked up below as a six-byte key. The second
    // writer's prefix differs in its fourth byte, which keeps its terms apart in the shared table.
    std::string buf("\0\0\0\0s", 5);
    IndexingPosition ip;
    PreTokenizedStream s1(tokens_at({0}));
    ASSERT_TRUE(freq.index_text(5, s1, buf, ctx, ip).ok());
    IndexingPosition ip2;
    PreTokenizedStream s2(tokens_at({0, 1, 2}));
    ASSERT_TRUE(freq.index_text(9, s2, buf, ctx, ip2).ok());
    auto [rf, lf] = list_of(common::as_bytes(std::string("\0\0\0\0st", 6)));
    // Numbers are stored seven bits to a byte, with the high bit marking the last byte. The list
    // reads document 5, frequency 1, document 9. Documents are recorded as absolute ids, not gaps.
    // A frequency is written only when the next document arrives, so the 3 for document 9 is still
    // in `current_tf`.
    EXPECT_EQ(lf, (std::vector<uint8_t>{0x85, 0x81, 0x89}));
    EXPECT_EQ(rf.current_tf, 3u);
    EXPECT_EQ(rf.term_doc_freq, 2u);
    // Two past the last position, 2: one for the token and one for the gap, so a further string of
    // this document would start at 4.
    EXPECT_EQ(ip2.end_position, 4u);
    EXPECT_EQ(ip2.num_tokens, 3u);

    PostingsWriter pos(RecorderKind::TfAndPosition, false);
    std::string buf2("\0\0\0\1s", 5);
    // Each document needs a fresh position state; sharing one would shift the second document's
    // positions past those of the first.
    IndexingPosition ip3, ip4;
    PreTokenizedStream s3(tokens_at({0, 4, 9}));
    ASSERT_TRUE(pos.index_text(1, s3, buf2, ctx, ip3).ok());
    PreTokenizedStream s4(tokens_at({2}));
    ASSERT_TRUE(pos.index_text(200, s4, buf2, ctx, ip4).ok());
    auto [rp, lp] = list_of(common::as_bytes(std::string("\0\0\0\1st", 6)));
    // Positions are stored plus one, leaving 0 free to end a document's list. Document 1 gives
    // 0x81, then positions 0, 4 and 9 as 1, 5 and 10, then the end mark 0x80. Document 200 needs
    // two bytes, low bits first: 0x48 is 72, and 0x81 adds 1 * 128. Position 2 follows as 3, with
    // no end mark yet because the document is still open.
    EXPECT_EQ(lp, (std::vector<uint8_t>{0x81, 0x81, 0x85, 0x8A, 0x80, 0x48, 0x81, 0x83}));
    EXPECT_EQ(rp.term_doc_freq, 2u);
    // The total runs across documents: three tokens and then one.
    EXPECT_EQ(pos.total_num_tokens(), 4u);
}

TEST(PostingsRecorderTest, JsonTermPastTheKeyLimitIsDropped) {
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::info));
    auto sink = std::make_shared<vellora::log::CaptureSink>();
    vellora::log::add_sink(sink);
    IndexingContext ctx(1024);
    PostingsWriter json(RecorderKind::DocId, true);
    // The prefix takes 5 + 4 + 1 + 1 = 11 bytes. With the 65530-byte token the key reaches 65541,
    // over the limit of 65535. The token alone is within the token limit, so only the check on the
    // whole key can catch it.
    std::string prefix = std::string("\0\0\0\2j", 5) + "path" + std::string(1, '\0') + "s";
    PreTokenizedString s;
    s.tokens.push_back(Token(0, 1, 0, std::string(65530, 'k')));
    s.tokens.push_back(Token(0, 1, 1, "ok"));
    PreTokenizedStream stream(s);
    IndexingPosition ip;
    ASSERT_TRUE(json.index_text(0, stream, prefix, ctx, ip).ok());
    // The token after the dropped one is still indexed, and the call reports success: an overlong
    // term costs only itself.
    EXPECT_EQ(ctx.term_index.len(), 1u);
    EXPECT_TRUE(sink->contains("A JSON term exceeding the term map's key limit (65541>65535) was dropped."));
}

TEST(DocIdMappingTest, OnlyPermutations) {
    auto ok = std::move(DocIdMapping::from_new_to_old({2, 0, 1})).value();
    // The input lists the old id for each new one, and the inverse is built from it: new 0 is old
    // 2, so entry 2 is 0; new 1 is old 0, so entry 0 is 1; new 2 is old 1, so entry 1 is 2.
    EXPECT_EQ(ok.old_to_new, (std::vector<uint32_t>{1, 2, 0}));
    // The first list repeats 0 and so leaves out 2; the second names 3, which is out of range for
    // three documents. In both, some old document would have no new id.
    for (const std::vector<uint32_t>& bad : {std::vector<uint32_t>{0, 0, 1}, std::vector<uint32_t>{0, 3, 1}}) {
        EXPECT_FALSE(DocIdMapping::from_new_to_old(bad).ok());
    }
}

}  // namespace
}  // namespace lumidex
