// The inverted-index files of a segment (".term", ".idx", ".pos",
// ".fieldnorm") written into a real index folder and read back, their byte
// forms, and damaged copies of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "platform/file_system.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/directory/managed_directory.h"
#include "lumidex/src/directory/mmap_directory.h"
#include "lumidex/src/postings/postings.h"
#include "lumidex/src/segment/segment_reader.h"
#include "tests/support/temp_dir.h"

namespace lumidex {
namespace {
using vellora::test_support::TempDir;

// One document of a term as the tests expect to write it and read it back.
struct SfDoc {
    DocId doc;
    std::vector<uint32_t> positions;  // tf = size (or `tf` when no positions)
    uint32_t tf = 0;
    // Positions take precedence over tf, so a document that has them needs no separate count.
    uint32_t freq() const { return positions.empty() ? tf : static_cast<uint32_t>(positions.size()); }
};
using SfTerms = std::map<std::string, std::vector<SfDoc>>;

// The input for one field. The map keeps keys in byte order, which is the order the term
// dictionary builder demands.
struct SfField {
    IndexRecordOption mode = IndexRecordOption::WithFreqsAndPositions;
    SfTerms terms;
    std::vector<uint8_t> norms;  // empty: the field has none
    uint64_t total_tokens = 0;
};

FieldType sf_type(IndexRecordOption mode) {
    TextFieldIndexing i;
    i.set_index_option(mode);
    TextOptions o;
    o.set_indexing_options(i);
    return FieldType::text(o);
}

// One of a segment's composite files ("s.term", "s.idx"), opened for reading.
auto sf_composite(const Directory& dir, const char* name) {
    return std::move(CompositeFile::open(std::move(dir.open_read(name)).value())).value();
}

struct SfSegment {
    // Declared before dir because dir is built from its path. Members are destroyed in reverse
    // order, so the directory object also goes before the folder it works in.
    TempDir t;
    ManagedDirectory dir =
        std::move(ManagedDirectory::wrap(std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value().box_clone())).value();

    // Writes all fields into the four files, numbering each field by its index in the vector. An
    // ASSERT failure here only returns from this method; the calling test carries on.
    void write(const std::vector<SfField>& fields, uint32_t max_doc) {
        InvertedIndexSerializer ser(std::move(dir.open_write("s.term")).value(), std::move(dir.open_write("s.idx")).value(),
                                    std::move(dir.open_write("s.pos")).value());
        CompositeWrite norms(std::move(dir.open_write("s.fieldnorm")).value());
        for (Field f = 0; f < fields.size(); ++f) {
            const auto& fl = fields[f];
            std::optional<FieldNormReader> reader;
            if (!fl.norms.empty()) {
                std::vector<uint8_t> b = fl.norms;
                // The section needs one byte per document, so a short list is padded with norm id
                // 0.
                b.resize(max_doc, 0);
                ASSERT_TRUE(norms.for_field(f).write_all(b.data(), b.size()).ok());
                // The postings serializer gets the same padded norms, which it uses for the
                // block-max pair stored with each full block.
                reader = FieldNormReader::open(OwnedBytes(b));
            }
            auto fs = std::move(ser.new_field(f, sf_type(fl.mode), fl.total_tokens, reader)).value();
            for (const auto& [key, docs] : fl.terms) {
                ASSERT_TRUE(fs->new_term(common::as_bytes(key), static_cast<uint32_t>(docs.size())).ok());
                for (const auto& d : docs) {
                    std::vector<uint32_t> deltas;
                    // Starting from 0 makes the first delta the first position itself: positions
                    // {1, 4} become the deltas {1, 3}.
                    uint32_t prev = 0;
                    for (uint32_t p : d.positions) {
                        deltas.push_back(p - prev);
                        prev = p;
                    }
                    // The frequency is passed in every mode, but the delta count is 0 unless the
                    // field keeps positions, so a document's positions are ignored in the other
                    // modes.
                    fs->write_doc(d.doc, d.freq(), deltas.data(), fl.mode == IndexRecordOption::WithFreqsAndPositions ? deltas.size() : 0);
                }
                ASSERT_TRUE(fs->close_term().ok());
            }
            ASSERT_TRUE(fs->close().ok());
        }
        ASSERT_TRUE(ser.close().ok());
        ASSERT_TRUE(norms.close().ok());
    }
};

// What a reader finds in the files: per field the token count, the terms
// with their postings, and the norm ids. Any error ends the walk.
struct SfRead {
    std::vector<uint64_t> tokens;
    std::vector<SfTerms> terms;
    std::vector<std::vector<uint8_t>> norms;
};

template <class T, class E>
std::string sf_error_text(const vellora::Result<T, E>& r) {
    // Error types differ in how they describe themselves. The choice is made at compile time, so
    // the branch not taken need not compile for the given type.
    if constexpr (std::is_same_v<E, LumidexError> || std::is_same_v<E, common::IoError>) {
        return r.error().to_string();
    } else {
        return r.error().debug();
    }
}

// Unwraps a result into a declaration, or returns its error as text from the enclosing function.
// It expands to several statements, so it cannot be the lone body of an if or a loop, and the
// hidden variable is named after the source line, so one scope can hold only one use per line.
#define SF_TRY(decl, expr)                                          \
    auto VL_CONCAT_(sf_r_, __LINE__) = (expr);                      \
    if (!VL_CONCAT_(sf_r_, __LINE__).ok()) return vellora::err(sf_error_text(VL_CONCAT_(sf_r_, __LINE__))); \
    decl = std::move(VL_CONCAT_(sf_r_, __LINE__)).value()

// Walks everything the four files hold, reopening them on each call so that changed bytes are
// seen. modes has one entry per field, in field order, and must match what was written. Damage
// found on the way comes back as an error string rather than as a test failure, which lets the
// damage test call this freely.
vellora::Result<SfRead, std::string> sf_read_all(const Directory& dir, const std::vector<IndexRecordOption>& modes,
                                                 uint32_t max_doc) {
    SfRead out;
    SF_TRY(auto term_file, dir.open_read("s.term"));
    SF_TRY(auto idx_file, dir.open_read("s.idx"));
    SF_TRY(auto pos_file, dir.open_read("s.pos"));
    SF_TRY(auto norm_file, dir.open_read("s.fieldnorm"));
    SF_TRY(auto terms, CompositeFile::open(term_file));
    SF_TRY(auto idx, CompositeFile::open(idx_file));
    SF_TRY(auto pos, CompositeFile::open(pos_file));
    SF_TRY(auto norms, FieldNormReaders::open(norm_file, max_doc, "s.fieldnorm"));
    for (Field f = 0; f < modes.size(); ++f) {
        SF_TRY(auto nr, norms.get_field(f));
        std::vector<uint8_t> ids;
        // A field without norms yields an empty list, the same form SfField uses, so the two can
        // be compared directly.
        if (nr) {
            for (uint32_t d = 0; d < max_doc; ++d) ids.push_back(nr->fieldnorm_id(d));
        }
        out.norms.push_back(ids);
        auto tsec = terms->open_read(f);
        auto isec = idx->open_read(f);
        auto psec = pos->open_read(f);
        // Every field needs a term and a postings section; the position section may be absent and
        // is then passed on as a null pointer.
        if (!tsec || !isec) return vellora::err(std::string("missing section"));
        SF_TRY(auto dict, TermDictionary::open(*tsec));
        // The postings section opens with the field's token count as a little-endian 64-bit
        // number, so fewer than 8 bytes cannot be valid.
        if (isec->len() < 8) return vellora::err(std::string("short postings section"));
        SF_TRY(auto head, isec->read_bytes_range(0, 8));
        out.tokens.push_back(common::load_u64_le(head.data()));
        // The ranges in a TermInfo count from after the token count, so every reader of this
        // section has to skip these 8 bytes first.
        const FileSlice data = isec->slice_from(8);
        SF_TRY(auto stream, dict.stream());
        SfTerms field_terms;
        for (;;) {
            SF_TRY(bool more, stream.advance());
            if (!more) break;
            // Looks the entry up by ordinal, so the walk also covers the term info store and not
            // just the key stream.
            SF_TRY(TermInfo info, dict.term_info_from_ord(stream.term_ord()));
            SF_TRY(auto postings, read_postings_from_term_info(info, data, psec ? &*psec : nullptr, modes[f], modes[f]));
            std::vector<SfDoc> docs;
            for (DocId d = postings.doc(); d != TERMINATED; d = postings.advance()) {
                SfDoc doc{d, {}, postings.term_freq()};
                if (modes[f] == IndexRecordOption::WithFreqsAndPositions) {
                    auto r = postings.positions(doc.positions);
                    if (!r.ok()) return vellora::err(r.error().to_string());
                }
                docs.push_back(doc);
                // Bounds the loop on damaged data: a list that yields more documents than its
                // dictionary entry announces is cut off with an error.
                if (docs.size() > info.doc_freq) return vellora::err(std::string("more docs than doc_freq"));
            }
            field_terms[std::string(common::as_text(stream.key()))] = docs;
        }
        out.terms.push_back(field_terms);
    }
    return out;
}

// Compares sizes first, then looks up each wanted key, so an extra, missing or renamed term is
// noticed. The ASSERT checks leave only this helper.
void sf_expect_same(const SfTerms& got, const SfTerms& want, IndexRecordOption mode) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, docs] : want) {
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << key;
        ASSERT_EQ(it->second.size(), docs.size()) << key;
        for (size_t i = 0; i < docs.size(); ++i) {
            EXPECT_EQ(it->second[i].doc, docs[i].doc) << key << " #" << i;
            // A field in Basic mode stores no frequencies, and its reader reports 1 for each
            // document whatever was passed in when writing.
            EXPECT_EQ(it->second[i].tf, mode == IndexRecordOption::Basic ? 1u : docs[i].freq()) << key << " #" << i;
            if (mode == IndexRecordOption::WithFreqsAndPositions) {
                EXPECT_EQ(it->second[i].positions, docs[i].positions) << key;
            }
        }
    }
}

// The raw postings bytes of one term of field 0.
std::vector<uint8_t> sf_term_postings(const Directory& dir, const std::string& key) {
    // Results are unwrapped without a check, so the key must exist and the files must be intact.
    auto idx = sf_composite(dir, "s.idx");
    auto terms = sf_composite(dir, "s.term");
    auto dict = std::move(TermDictionary::open(*terms->open_read(0))).value();
    auto info = std::move(dict.get(common::as_bytes(key))).value().value();
    auto b = std::move(idx->open_read(0)->slice_from(8).read_bytes_range(info.postings_range.start,
                                                                          info.postings_range.end)).value();
    return {b.data(), b.data() + b.len()};
}

// Evenly spaced documents with one shared frequency: sf_docs(129, 5, 1, 300) gives documents 5 to
// 133, each with frequency 300.
std::vector<SfDoc> sf_docs(uint32_t n, uint32_t first, uint32_t step, uint32_t tf) {
    std::vector<SfDoc> d;
    for (uint32_t i = 0; i < n; ++i) d.push_back({first + i * step, {}, tf});
    return d;
}

// --- field norms -----------------------------------------------------------

TEST(FieldNormTest, TableAndLookup) {
    // Up to 40 an id is the length itself; above that the steps widen, so id 41 already stands for
    // 42 and id 48 for 56.
    const std::vector<std::pair<int, uint32_t>> rows = {{0, 0},   {39, 39},     {40, 40},         {41, 42},
                                                         {48, 56}, {56, 88},     {64, 152},        {128, 32792},
                                                         {200, 16777240},        {255, 2013265944}};
    for (auto [id, v] : rows) EXPECT_EQ(id_to_fieldnorm(static_cast<uint8_t>(id)), v) << id;
    // A length that falls between two table values takes the lower id: 59 lies between 56 (id 48)
    // and 60 (id 49) and becomes 48. Anything past the last value stays at 255.
    const std::vector<std::pair<uint32_t, int>> lookups = {{0, 0},   {40, 40}, {41, 40}, {42, 41}, {43, 41},
                                                           {59, 48}, {60, 49}, {2013265944u, 255}, {UINT32_MAX, 255}};
    for (auto [n, id] : lookups) EXPECT_EQ(fieldnorm_to_id(n), id) << n;
    for (uint32_t n = 0; n <= 40; ++n) EXPECT_EQ(fieldnorm_to_id(n), n);
    // The values must rise strictly, or the lookup from length to id would be ambiguous.
    for (int id = 1; id < 256; ++id) EXPECT_LT(FIELD_NORMS_TABLE[id - 1], FIELD_NORMS_TABLE[id]);
    // The reading side states the table with its own formula; both agree.
    for (uint32_t i = 41; i < 256; ++i) {
        // k is the group of eight ids and j the place in it, from 1 to 8. Id 56 gives k = 1 and j
        // = 8, hence 24 + 32 + 8 * 4 = 88.
        const uint32_t k = (i - 41) / 8, j = (i - 41) % 8 + 1;
        EXPECT_EQ(FIELD_NORMS_TABLE[i], 24 + (1u << (k + 4)) + j * (1u << (k + 1))) << i;
    }
    auto c = FieldNormReader::constant(10, 1);
    EXPECT_EQ(c.fieldnorm_id(7), 1);
    EXPECT_EQ(c.fieldnorm(7), 1u);
}

TEST(FieldNormTest, WriterPadsRemapsAndReadsBack) {
    TempDir t;
    auto dir = std::move(ManagedDirectory::wrap(std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value().box_clone())).value();
    // One flag per field tells whether it keeps norms; field 1 does not.
    FieldNormsWriter w({true, false, true});
    w.record(0, 0, 3);
    // Jumping from document 0 to 3 fills documents 1 and 2 with id 0. The length 41 is rounded
    // down to id 40.
    w.record(3, 0, 41);
    w.record(1, 2, 2);
    w.record(0, 1, 5);  // no norms: ignored
    EXPECT_EQ(*w.buffer(0), (std::vector<uint8_t>{3, 0, 0, 40}));
    EXPECT_EQ(w.buffer(1), nullptr);
    // Document 3 already has a norm in field 0, so recording it again is a programming error and
    // throws.
    EXPECT_THROW(w.record(3, 0, 1), std::logic_error);
    EXPECT_GE(w.mem_usage(), 2000u);
    // Brings each kept field up to five entries; field 2, last recorded at document 1, gains zeros
    // for 2, 3 and 4.
    w.fill_up_to_max_doc(5);
    {
        // The inner scope destroys the writer before the file is opened for reading.
        CompositeWrite out(std::move(dir.open_write("a.fieldnorm")).value());
        ASSERT_TRUE(w.serialize(out).ok());
    }
    {
        // The order lists old ids by new id: new document 3 takes the norm of old document 1.
        const std::vector<uint32_t> reverse = {4, 3, 2, 1, 0};
        CompositeWrite out(std::move(dir.open_write("b.fieldnorm")).value());
        ASSERT_TRUE(w.serialize(out, &reverse).ok());
    }
    auto a = std::move(FieldNormReaders::open(std::move(dir.open_read("a.fieldnorm")).value(), 5)).value();
    auto f0 = std::move(a.get_field(0)).value();
    ASSERT_TRUE(f0.has_value());
    std::vector<uint8_t> ids;
    for (uint32_t d = 0; d < 5; ++d) ids.push_back(f0->fieldnorm_id(d));
    EXPECT_EQ(ids, (std::vector<uint8_t>{3, 0, 0, 40, 0}));
    EXPECT_EQ(f0->fieldnorm_id(99), 0);  // past the section: never read
    EXPECT_FALSE(std::move(a.get_field(1)).value().has_value());
    auto b = std::move(FieldNormReaders::open(std::move(dir.open_read("b.fieldnorm")).value(), 5)).value();
    auto f2 = std::move(b.get_field(2)).value();
    ids.clear();
    for (uint32_t d = 0; d < 5; ++d) ids.push_back(f2->fieldnorm_id(d));
    // Field 2 held 0, 2, 0, 0, 0 before the reversal, so the 2 recorded for document 1 turns up at
    // document 3.
    EXPECT_EQ(ids, (std::vector<uint8_t>{0, 0, 0, 2, 0}));
    // A section shorter than max_doc is corrupt and names the file.
    auto big = std::move(FieldNormReaders::open(std::move(dir.open_read("a.fieldnorm")).value(), 6, "a.fieldnorm")).value();
    // Opening succeeds with the wrong document count; the mismatch of five bytes against six
    // documents is reported when the field is fetched.
    auto bad = big.get_field(0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), LumidexError::Kind::DataCorruption);
    EXPECT_NE(bad.error().to_string().find("a.fieldnorm"), std::string::npos);
}

// --- BM25 ------------------------------------------------------------------

// Distance in units of the last place of b.
float sf_ulps(float a, float b) { return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b)); }

TEST(Bm25Test, ThreeDocumentCorpus) {
    // The term is in 2 of 3 documents and the average field length is 3, so the idf is ln(1 + 1.5
    // / 2.5) = ln 1.6, about 0.47.
    auto w = Bm25Weight::for_one_term(2, 3, 3.0f);
    EXPECT_LE(sf_ulps(w.idf_explain().value, 0.4700036f), 1.0f);
    // Arguments are the norm id, then the term frequency. With length 3 equal to the average, the
    // frequency part is 2.2 * 2 / (2 + 1.2) = 1.375, and 1.375 * 0.4700036 is about 0.646255.
    EXPECT_LE(sf_ulps(w.score(3, 2), 0.6462550f), 1.0f);
    // A field shorter than the average is penalised less: 1.2 * (0.25 + 0.75 * 2 / 3) = 0.9, so
    // the factor is 2.2 / 1.9.
    EXPECT_LE(sf_ulps(w.score(2, 1), 0.5442147f), 1.0f);
    EXPECT_LE(sf_ulps(Bm25Weight::for_one_term(1, 3, 3.0f).score(4, 1), 0.8631297f), 1.0f);
    // The upper bound is the score at the highest norm id with the largest length the norm table
    // can express as the frequency.
    EXPECT_EQ(w.max_score(), w.score(255, 2013265944u));
    EXPECT_EQ(w.boost_by(2.0f).score(3, 2), 2.0f * w.score(3, 2));
    auto e = w.explain(3, 2);
    EXPECT_EQ(e.description, "TermQuery, product of...");
    EXPECT_EQ(e.value, w.score(3, 2));
    // The explanation has three factors: the constant 2.2, the idf and the frequency part, the
    // last two with their own inputs below them. Descriptions are compared exactly, so rewording
    // one breaks this test.
    ASSERT_EQ(e.details.size(), 3u);
    EXPECT_EQ(e.details[0].value, 2.2f);
    EXPECT_EQ(e.details[1].description, "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
    ASSERT_EQ(e.details[1].details.size(), 2u);
    EXPECT_EQ(e.details[1].details[1].value, 3.0f);
    ASSERT_EQ(e.details[2].details.size(), 5u);
    EXPECT_EQ(e.details[2].details[3].description, "dl, length of field");
    EXPECT_EQ(e.details[2].details[3].value, 3.0f);
    // Scoring disabled: every term frequency 1 at length 1 scores exactly 1.
    auto off = Bm25Weight::create(Explanation::make("<no score>", 1.0f), 1.0f);
    // With length and average both 1 the factor is 2.2 * 1 / (1 + 1.2) = 1, which leaves the
    // weight of 1 as it is.
    EXPECT_EQ(off.score(1, 1), 1.0f);
    // A term cannot be in more documents than exist, so 4 out of 3 is refused by an exception.
    EXPECT_THROW(bm25_idf(4, 3), std::logic_error);
}

TEST(Bm25Test, BlockMaxPairTiesGoToTheLaterDocument) {
    auto w = Bm25Weight::for_one_term(5, 100, 10.0f);
    const uint8_t ids[] = {10, 10, 20, 10};
    const uint32_t tfs[] = {2, 3, 3, 3};
    // Documents 1 and 3 both have norm id 10 and frequency 3. Document 0 has a lower frequency and
    // document 2 a longer field, so both score less.
    EXPECT_EQ(block_max_pair(&w, ids, tfs, 4), (std::pair<uint8_t, uint8_t>{10, 3}));
    const uint32_t big[] = {1000, 1, 1, 1};
    // Document 0 now wins by its frequency of 1000, which has to fit in one byte and is stored as
    // 255.
    EXPECT_EQ(block_max_pair(&w, ids, big, 4), (std::pair<uint8_t, uint8_t>{10, 255}));
    // Without a weight there is nothing to compare by, and the pair is zero.
    EXPECT_EQ(block_max_pair(nullptr, ids, tfs, 4), (std::pair<uint8_t, uint8_t>{0, 0}));
}

// --- postings byte forms ---------------------------------------------------

TEST(PostingsFormatTest, OneDocumentTerm) {
    SfSegment s;
    SfField f{IndexRecordOption::WithFreqs, {{"t", {{7, {}, 3}}}}, {}, 3};
    s.write({f}, 8);
    // With fewer than 128 documents there is no packed block, only variable-length integers whose
    // last byte has its high bit set: document 7 is 0x87 and frequency 3 is 0x83.
    EXPECT_EQ(sf_term_postings(s.dir, "t"), (std::vector<uint8_t>{0x87, 0x83}));
}

TEST(PostingsFormatTest, FullBlocksSkipEntriesAndTail) {
    // 128 consecutive docs from 0, and 129 docs of which the tail is relative to the 128th.
    SfSegment s;
    // Term b covers documents 5 to 133: a full block ending at 132 and a tail holding document 133
    // alone.
    SfField f{IndexRecordOption::WithFreqs, {{"a", sf_docs(128, 0, 1, 2)}, {"b", sf_docs(129, 5, 1, 300)}}, {}, 0};
    std::vector<uint8_t> norms(200, 5);
    f.norms = norms;
    s.write({f}, 200);
    auto a = sf_term_postings(s.dir, "a");
    // skip length 8 (0x88), last doc 127, doc width 1, tf width 2, block-max pair.
    ASSERT_GE(a.size(), 9u);
    // The skip entry is 4 bytes of last document, two width bytes and the two-byte block-max pair,
    // 8 in all.
    EXPECT_EQ(a[0], 0x88);
    EXPECT_EQ(common::load_u32_le(a.data() + 1), 127u);
    EXPECT_EQ(a[5], 1);
    EXPECT_EQ(a[6], 2);
    // Norm id 5 and frequency 2 are the same for every document here, so they form the block-max
    // pair.
    EXPECT_EQ(a[7], 5);
    EXPECT_EQ(a[8], 2);
    // Packing 128 values at a width of w bits takes 16 * w bytes, so the two widths alone give the
    // size of the block.
    EXPECT_EQ(a.size(), 9u + 16 * 1 + 16 * 2);  // no tail
    auto b = sf_term_postings(s.dir, "b");
    EXPECT_EQ(common::load_u32_le(b.data() + 1), 132u);
    // The largest delta decides the width for the whole block: 5 needs three bits, although all
    // the others are 1.
    EXPECT_EQ(b[5], 3);  // first delta 5 from doc 0
    EXPECT_EQ(b[8], 255);  // tf 300 stored as 255
    // Frequency 300 needs nine bits, so the block is 9 + 48 + 144 = 201 bytes, and the tail starts
    // right after it.
    const size_t blocks = 9 + 16 * 3 + 16 * 9;
    ASSERT_EQ(b.size(), blocks + 1 + 2);
    EXPECT_EQ(b[blocks], 0x81);                                      // 133 - 132
    // 300 is 2 * 128 + 44; the low seven bits come first as 0x2C, then 2 with the high bit set as
    // 0x82.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + blocks + 1, b.end()), (std::vector<uint8_t>{0x2C, 0x82}));  // VInt 300

    auto term = sf_composite(s.dir, "s.term");
    auto idx = sf_composite(s.dir, "s.idx");
    auto dict = std::move(TermDictionary::open(*term->open_read(0))).value();
    auto info = std::move(dict.get(common::as_bytes("b"))).value().value();
    EXPECT_EQ(info.doc_freq, 129u);
    // A field without positions leaves the range empty, so passing no position file below is
    // valid.
    EXPECT_EQ(info.positions_range, (ByteRange{0, 0}));
    auto p = std::move(read_postings_from_term_info(info, idx->open_read(0)->slice_from(8), nullptr,
                                                    IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs)).value();
    const auto& bi = p.block_cursor().skip_reader().block_info();
    EXPECT_TRUE(bi.bit_packed);
    // The stored 255 may stand for any larger frequency, so the reader turns it into the highest
    // value; the bound used to skip blocks is then never too low.
    EXPECT_EQ(bi.block_wand_term_freq, UINT32_MAX);
    // 132 is the last document of the packed block and 133 the only one of the tail, so these two
    // seeks step over the block edge.
    EXPECT_EQ(p.seek(132), 132u);
    EXPECT_EQ(p.seek(133), 133u);
    EXPECT_EQ(p.term_freq(), 300u);
    EXPECT_EQ(p.advance(), TERMINATED);
    // Read with documents only, the frequencies are stepped over.
    auto basic = std::move(read_postings_from_term_info(info, idx->open_read(0)->slice_from(8), nullptr,
                                                        IndexRecordOption::WithFreqs, IndexRecordOption::Basic)).value();
    // The list still contains frequencies, so a reader that does not want them has to pass over
    // their bytes to find the next block.
    EXPECT_EQ(basic.block_cursor().freq_reading_option(), FreqReadingOption::SkipFreq);
    EXPECT_EQ(basic.seek(133), 133u);
    // Although 300 is stored, a reader opened for documents alone reports 1.
    EXPECT_EQ(basic.term_freq(), 1u);
}

TEST(PostingsFormatTest, NoNormsWritesZeroBlockMaxPair) {
    SfSegment s;
    SfField f{IndexRecordOption::WithFreqs, {{"a", sf_docs(128, 0, 1, 4)}}, {}, 0};
    s.write({f}, 128);
    auto a = sf_term_postings(s.dir, "a");
    // Without norms no score bound can be worked out, so both bytes of the pair are zero even
    // though each frequency is 4.
    EXPECT_EQ(a[7], 0);
    EXPECT_EQ(a[8], 0);
}

TEST(PostingsFormatTest, ThreeHundredPositions) {
    SfSegment s;
    std::vector<uint32_t> pos;
    // 300 positions are two blocks of 128 deltas and 44 left over.
    for (uint32_t i = 0; i < 300; ++i) pos.push_back(i * 3);
    SfField f{IndexRecordOption::WithFreqsAndPositions, {{"p", {{0, pos}}}}, {}, 300};
    s.write({f}, 1);
    auto pf = std::move(CompositeFile::open(std::move(s.dir.open_read("s.pos")).value())).value();
    auto bytes = std::move(pf->open_read(0)->read_bytes()).value();
    // Block count 2, two widths (first delta 0 then 3s: 2 bits), two blocks, 44 one-byte VInts of 3.
    ASSERT_EQ(bytes.len(), 1u + 2 + 32 + 32 + 44);
    EXPECT_EQ(bytes.data()[0], 0x82);
    EXPECT_EQ(bytes.data()[1], 2);
    EXPECT_EQ(bytes.data()[2], 2);
    // The leftover deltas start at byte 67: one byte of block count, two of widths and 64 of
    // packed data.
    for (size_t i = 0; i < 44; ++i) EXPECT_EQ(bytes.data()[67 + i], 0x83);
    auto read = std::move(sf_read_all(s.dir, {IndexRecordOption::WithFreqsAndPositions}, 1)).value();
    sf_expect_same(read.terms[0], f.terms, f.mode);
}

// --- round trips -----------------------------------------------------------

TEST(PostingsRoundTripTest, ManyTermsAllModes) {
    // A fixed seed makes every run build the same data, so a failure can be repeated.
    std::mt19937 rng(7);
    const uint32_t max_doc = 1000;
    std::vector<SfField> fields;
    for (auto mode : {IndexRecordOption::Basic, IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqsAndPositions}) {
        SfField f;
        f.mode = mode;
        // Norm ids stay below 60, which covers both the exact range up to 40 and some rounded ids.
        for (uint32_t d = 0; d < max_doc; ++d) f.norms.push_back(static_cast<uint8_t>(rng() % 60));
        // Doc counts around the block edges, a unicode key and the empty key.
        const std::vector<std::pair<std::string, uint32_t>> shapes = {
            {"", 1}, {"a", 127}, {"b", 128}, {"c", 129}, {"d", 255}, {"e", 256}, {"f", 700}, {"h\xC3\xA9llo", 3}, {"\xE6\x97\xA5\xE6\x9C\xAC", 400}};
        for (const auto& [key, n] : shapes) {
            std::vector<uint32_t> all(max_doc);
            for (uint32_t i = 0; i < max_doc; ++i) all[i] = i;
            // Shuffling all ids and keeping the first n draws n distinct documents; they are
            // sorted again because postings are written in ascending order.
            std::shuffle(all.begin(), all.end(), rng);
            all.resize(n);
            std::sort(all.begin(), all.end());
            std::vector<SfDoc> docs;
            for (uint32_t d : all) {
                SfDoc doc{d, {}, static_cast<uint32_t>(1 + rng() % 40)};
                if (mode == IndexRecordOption::WithFreqsAndPositions) {
                    uint32_t p = rng() % 5;
                    for (uint32_t k = 0; k < doc.tf; ++k) {
                        doc.positions.push_back(p);
                        // The step is at least 1, so positions rise strictly, and it can reach
                        // 70000, so deltas of very different widths meet in one block.
                        p += 1 + rng() % 70000;
                    }
                }
                docs.push_back(doc);
                // The count is only stored and read back, so it is kept in the Basic field too,
                // where the frequencies themselves are not written.
                f.total_tokens += doc.freq();
            }
            f.terms[key] = docs;
        }
        fields.push_back(f);
    }
    SfSegment s;
    s.write(fields, max_doc);
    auto read = sf_read_all(s.dir, {fields[0].mode, fields[1].mode, fields[2].mode}, max_doc);
    ASSERT_TRUE(read.ok()) << read.error();
    for (size_t f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(read->tokens[f], fields[f].total_tokens);
        EXPECT_EQ(read->norms[f], fields[f].norms);
        sf_expect_same(read->terms[f], fields[f].terms, fields[f].mode);
    }

    // Seeks across blocks, positions of a later then an earlier document
    // (the reader rewinds), and counting with an alive set.
    auto term = sf_composite(s.dir, "s.term");
    auto idx = sf_composite(s.dir, "s.idx");
    auto pos = std::move(CompositeFile::open(std::move(s.dir.open_read("s.pos")).value())).value();
    auto dict = std::move(TermDictionary::open(*term->open_read(2))).value();
    auto info = std::move(dict.get(common::as_bytes("f"))).value().value();
    const auto& want = fields[2].terms.at("f");
    const FileSlice pos2 = *pos->open_read(2);
    auto open = [&] {
        return std::move(read_postings_from_term_info(info, idx->open_read(2)->slice_from(8), &pos2,
                                                      IndexRecordOption::WithFreqsAndPositions,
                                                      IndexRecordOption::WithFreqsAndPositions)).value();
    };
    auto p = open();
    EXPECT_EQ(p.size_hint(), 700u);
    // Of 700 documents, 640 lie in five packed blocks and 60 in the tail. Indexes 0 and 5 are in
    // the first block, 300 and 301 in the third, 555 in the fifth and 699 at the end of the tail.
    // They ascend because a cursor only moves forward.
    for (size_t i : {0u, 5u, 300u, 301u, 555u, 699u}) {
        ASSERT_EQ(p.seek(want[i].doc), want[i].doc);
        std::vector<uint32_t> got;
        ASSERT_TRUE(p.positions(got).ok());
        EXPECT_EQ(got, want[i].positions) << i;
    }
    // A target past the last document ends the cursor instead of failing.
    EXPECT_EQ(p.seek(max_doc + 10), TERMINATED);
    {
        auto q = open();
        q.seek(want[600].doc);
        std::vector<uint32_t> late, again;
        ASSERT_TRUE(q.positions(late).ok());
        // Opens the term's positions directly, without a postings cursor, so that offsets can be
        // read in any order.
        auto positions_only = std::move(PositionReader::open(std::move(pos->open_read(2)->read_bytes_range(info.positions_range.start, info.positions_range.end)).value())).value();
        std::vector<uint32_t> first(want[0].positions.size());
        // Reads one delta at offset 1000 first, which moves the reader past several blocks, so the
        // next read at 0 has to go back.
        ASSERT_TRUE(positions_only.read(1000, first.data(), 1).ok());
        ASSERT_TRUE(positions_only.read(0, first.data(), first.size()).ok());
        uint32_t sum = 0;
        // The reader returns deltas; a running sum turns them back into positions. Document 0
        // starts at offset 0, so its deltas are the first ones.
        for (auto& v : first) v = sum += v;
        EXPECT_EQ(first, want[0].positions);
    }
    {
        // Four bytes of document count are followed by sixteen 64-bit words, which is 1024 bits
        // and enough for 1000 documents.
        std::vector<uint8_t> payload(4 + 16 * 8, 0);
        common::store_u32_le(max_doc, payload.data());
        // Sets the bit of each even document, lowest bit first: document 10 is bit 2 of the second
        // data byte.
        for (uint32_t d = 0; d < max_doc; d += 2) payload[4 + d / 8] |= uint8_t(1u << (d % 8));
        auto alive = std::move(bitpacker::AliveBitSet::open(OwnedBytes(payload))).value();
        uint32_t even = 0;
        for (const auto& d : want) even += d.doc % 2 == 0;
        auto q = open();
        // The same cursor is counted again on the next line, so this call must not use it up.
        EXPECT_EQ(q.doc_freq_given_deletes(alive), even);
        EXPECT_EQ(q.count(alive), even);
        // A fresh cursor, because the count above runs its cursor to the end.
        auto r = open();
        EXPECT_EQ(r.count_including_deleted(), 700u);
        DocId buf[64];
        // After counting, the cursor is exhausted and has nothing left to fill in.
        EXPECT_EQ(r.fill_buffer(buf, 64), 0u);
    }
}

TEST(PostingsRoundTripTest, EmptyFieldAndEmptyPostings) {
    SfSegment s;
    // A field that is opened and closed without terms still gets its sections, with a token count
    // of 0, so reading it gives an empty map and no error.
    SfField f{IndexRecordOption::WithFreqsAndPositions, {}, {}, 0};
    s.write({f}, 1);
    auto read = sf_read_all(s.dir, {f.mode}, 1);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read->terms[0].empty());
    EXPECT_EQ(read->tokens[0], 0u);
    // The empty postings start at TERMINATED, and every operation on them is valid and changes
    // nothing.
    auto e = SegmentPostings::empty();
    EXPECT_EQ(e.doc(), TERMINATED);
    EXPECT_EQ(e.seek(5), TERMINATED);
    DocId buf[4];
    EXPECT_EQ(e.fill_buffer(buf, 4), 0u);
    EXPECT_EQ(e.count_including_deleted(), 0u);
    std::vector<uint32_t> none;
    EXPECT_TRUE(e.positions(none).ok());
    EXPECT_TRUE(none.empty());
}

// Two fields, one per record option, each holding every term of `shape` in
// that many documents drawn at random, with random frequencies (a count of 0
// leaves the term out).
std::vector<SfField> random_term_fields(const std::vector<std::pair<std::string, uint32_t>>& shape,
                                        uint32_t max_doc, std::mt19937& rng) {
    std::vector<SfField> fields;
    for (auto mode : {IndexRecordOption::Basic, IndexRecordOption::WithFreqs}) {
        SfField f;
        f.mode = mode;
        // All norms are the same, since the tests using these fields compare documents and not
        // scores.
        for (uint32_t d = 0; d < max_doc; ++d) f.norms.push_back(1);
        for (const auto& [key, n] : shape) {
            // Skipped before terms[key] is touched, because that lookup would create an entry with
            // no documents.
            if (n == 0) continue;
            std::vector<uint32_t> all(max_doc);
            for (uint32_t i = 0; i < max_doc; ++i) all[i] = i;
            std::shuffle(all.begin(), all.end(), rng);
            all.resize(n);
            std::sort(all.begin(), all.end());
            for (uint32_t d : all) {
                // Documents are appended in ascending order because the drawn ids were just
                // sorted.
                f.terms[key].push_back(SfDoc{d, {}, static_cast<uint32_t>(1 + rng() % 9)});
                f.total_tokens += f.terms[key].back().freq();
            }
        }
        fields.push_back(f);
    }
    return fields;
}

// One cursor reopened term after term gives each term's documents, whatever
// the term before it held; a reset refused for damage leaves it as it was.
TEST(PostingsRoundTripTest, OneCursorAcrossTerms) {
    std::mt19937 rng(11);
    const uint32_t max_doc = 1000;
    const std::vector<SfField> fields = random_term_fields(
        {{"a", 700}, {"b", 1}, {"c", 256}, {"d", 3}, {"e", 129}, {"f", 128}, {"g", 2}}, max_doc, rng);
    SfSegment s;
    s.write(fields, max_doc);
    auto term = sf_composite(s.dir, "s.term");
    auto idx = sf_composite(s.dir, "s.idx");
    for (Field f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        auto dict = std::move(TermDictionary::open(*term->open_read(f))).value();
        const FileSlice data = idx->open_read(f)->slice_from(8);
        // Created outside the key loop on purpose: whatever a term leaves behind in the cursor is
        // carried into the next reset.
        BlockSegmentPostings block = BlockSegmentPostings::empty();
        // The order alternates long lists with very short ones and returns to a, g and c, so stale
        // blocks, tails or lengths from the previous term would show up.
        for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "a", "g", "c"}) {
            const TermInfo info = std::move(dict.get(common::as_bytes(key))).value().value();
            auto bytes = std::move(data.read_bytes_range(info.postings_range.start, info.postings_range.end)).value();
            // The first option says how the list was written, the second what is wanted, so in the
            // second field the frequencies have to be skipped.
            ASSERT_TRUE(block.reset(info.doc_freq, bytes, fields[f].mode, IndexRecordOption::Basic).ok()) << key;
            std::vector<uint32_t> got, want;
            // left counts the documents still due; together with the check for an empty block it
            // ends the loop even if the cursor were to stop early.
            for (uint32_t left = info.doc_freq; left > 0 && block.block_len() > 0; block.advance()) {
                const size_t n = std::min<size_t>(left, block.block_len());
                for (size_t i = 0; i < n; ++i) got.push_back(block.doc(i));
                left -= static_cast<uint32_t>(n);
            }
            for (const SfDoc& d : fields[f].terms.at(key)) want.push_back(d.doc);
            EXPECT_EQ(got, want) << key;
        }
        // Cut short: refused, and the cursor still stands where it was.
        const TermInfo c = std::move(dict.get(common::as_bytes("c"))).value().value();
        auto bytes = std::move(data.read_bytes_range(c.postings_range.start, c.postings_range.end)).value();
        ASSERT_TRUE(block.reset(c.doc_freq, bytes, fields[f].mode, IndexRecordOption::Basic).ok());
        const DocId first = block.doc(0);
        EXPECT_FALSE(block.reset(c.doc_freq, bytes.slice(0, bytes.len() / 2), fields[f].mode,
                                 IndexRecordOption::Basic).ok());
        EXPECT_EQ(block.doc(0), first);
        // Term c has 256 documents. The refused reset has to leave the old count as well as the
        // old position in place.
        EXPECT_EQ(block.doc_freq(), 256u);
    }
}

// A term's documents put straight into a bit set are those the cursor reads,
// for short terms (VInts only) and long ones alike, below the limit given; a
// damaged term fails as the cursor fails.
TEST(PostingsRoundTripTest, TermDocsIntoABitSetAsTheCursorReadsThem) {
    std::mt19937 rng(7);
    const uint32_t max_doc = 1000;
    const std::vector<std::pair<std::string, uint32_t>> shape{{"a", 700}, {"b", 1},   {"c", 256}, {"d", 3},
                                                              {"e", 129}, {"f", 128}, {"g", 127}, {"h", 0}};
    const std::vector<SfField> fields = random_term_fields(shape, max_doc, rng);
    SfSegment s;
    s.write(fields, max_doc);
    auto term = sf_composite(s.dir, "s.term");
    auto idx = sf_composite(s.dir, "s.idx");
    for (Field f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        auto dict = std::move(TermDictionary::open(*term->open_read(f))).value();
        // Neither field keeps positions, so an empty slice stands in for the position section.
        auto reader = std::move(InvertedIndexReader::create(dict, *idx->open_read(f), FileSlice(), fields[f].mode,
                                                            "s.idx", "s.pos", "s.term", max_doc))
                          .value();
        // Shared by all calls below, so insert_term_docs also has to cope with a cursor that last
        // held another term.
        BlockSegmentPostings block = BlockSegmentPostings::empty();
        // The limit is exclusive. 500 cuts through the lists, and 0 must insert nothing and still
        // succeed.
        for (const uint32_t limit : {max_doc, 500u, 0u}) {
            for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "b", "a"}) {
                const TermInfo info = std::move(dict.get(common::as_bytes(key))).value().value();
                // A new bit set for each term, as insert_term_docs only adds bits and earlier
                // documents would otherwise remain.
                auto bits = bitpacker::BitSet::with_max_value(max_doc);
                ASSERT_TRUE(reader.insert_term_docs(info, block, bits, limit).ok()) << key;
                std::vector<uint32_t> got, want;
                for (uint32_t d = 0; d < max_doc; ++d) {
                    if (bits.contains(d)) got.push_back(d);
                }
                for (const SfDoc& d : fields[f].terms.at(key)) {
                    if (d.doc < limit) want.push_back(d.doc);
                }
                EXPECT_EQ(got, want) << key << " below " << limit;
            }
        }
        for (const char* key : {"b", "d", "g", "c"}) {
            TermInfo cut = std::move(dict.get(common::as_bytes(key))).value().value();
            // Halves the byte range but keeps the document count, so the list ends before all
            // announced documents are read.
            cut.postings_range.end = cut.postings_range.start + (cut.postings_range.end - cut.postings_range.start) / 2;
            auto bits = bitpacker::BitSet::with_max_value(max_doc);
            auto direct = reader.insert_term_docs(cut, block, bits, max_doc);
            auto cursor = reader.reset_block_postings_from_term_info(cut, block);
            ASSERT_FALSE(direct.ok()) << key;
            ASSERT_FALSE(cursor.ok()) << key;
            // Comparing the full error text makes sure both paths report the same damage in the
            // same way.
            EXPECT_EQ(direct.error().debug(), cursor.error().debug()) << key;
        }
        // More documents than the segment holds: the dictionary is damaged.
        TermInfo many = std::move(dict.get(common::as_bytes("d"))).value().value();
        // 1001 documents cannot exist in a segment of 1000, so both paths must refuse the entry.
        many.doc_freq = max_doc + 1;
        auto bits = bitpacker::BitSet::with_max_value(max_doc);
        auto direct = reader.insert_term_docs(many, block, bits, max_doc);
        ASSERT_FALSE(direct.ok());
        EXPECT_EQ(direct.error().debug(), reader.reset_block_postings_from_term_info(many, block).error().debug());
    }
}

// --- term dictionary -------------------------------------------------------

TEST(TermDictionaryTest, BlocksOrdinalsAndSearch) {
    // Terms are stored in blocks of 256, so the sizes cover no block, one term, one exactly full
    // block, one term more and several blocks.
    for (size_t n : {size_t{0}, size_t{1}, size_t{256}, size_t{257}, size_t{1000}}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> bytes;
        std::vector<TermInfo> infos;
        {
            common::VecWriter w(bytes);
            TermDictionaryBuilder b(w);
            uint64_t at = 0, pat = 0;
            for (size_t i = 0; i < n; ++i) {
                char key[32];
                // Padding with zeros makes byte order equal number order; keys have to be inserted
                // in ascending order.
                std::snprintf(key, sizeof key, "k%06zu", i);
                ASSERT_TRUE(b.insert_key(common::as_bytes(key)).ok());
                // Each range starts where the previous one ended, as real postings do. Every fifth
                // term has an empty position range, and the other lengths vary, so widths differ
                // within a block.
                TermInfo t{static_cast<uint32_t>(i % 300 + 1), {at, at + i % 17 + 2}, {pat, pat + (i % 5) * 9}};
                at = t.postings_range.end;
                pat = t.positions_range.end;
                infos.push_back(t);
                // A key is followed by its value before the next key is inserted.
                ASSERT_TRUE(b.insert_value(t).ok());
            }
            ASSERT_TRUE(b.finish().ok());
        }
        auto d = std::move(TermDictionary::open(FileSlice(bytes))).value();
        EXPECT_EQ(d.num_terms(), n);
        // Store: M, num_terms, 39-byte metas; the last 8 bytes are S.
        const uint64_t S = common::load_u64_le(bytes.data() + bytes.size() - 8);
        // The store sits right before the final length word, so its start is found by going back
        // from the end of the file.
        const uint8_t* store = bytes.data() + bytes.size() - 8 - S;
        // One 39-byte meta per started block: 257 terms make two blocks and 78 bytes.
        EXPECT_EQ(common::load_u64_le(store), 39 * ((n + 255) / 256));
        EXPECT_EQ(common::load_u64_le(store + 8), n);
        for (size_t i = 0; i < n; ++i) {
            auto got = d.term_info_from_ord(i);
            ASSERT_TRUE(got.ok());
            ASSERT_EQ(*got, infos[i]) << i;
        }
        // Ordinals run from 0 to n - 1, so n itself is an error, also for the empty dictionary.
        EXPECT_FALSE(d.term_info_from_ord(n).ok());
        if (n == 257) {
            // Ordinal 256 is block 1's reference term, straight from its meta.
            EXPECT_EQ(TermInfo::deserialize(Bytes(store + 16 + 39 + 8, 28)).value(), infos[256]);
            std::vector<uint8_t> key;
            ASSERT_TRUE(d.ord_to_term(256, key).value());
            EXPECT_EQ(std::string(key.begin(), key.end()), "k000256");
            EXPECT_EQ(d.term_ord(common::as_bytes("k000256")).value(), std::optional<uint64_t>(256));
            // An existing key with one more character must not match: lookups are exact, not by
            // prefix.
            EXPECT_FALSE(d.get(common::as_bytes("k0002560")).value().has_value());
            auto m = std::move(d.search_matching([](Bytes k) { return k.size() && k.back() == '6'; })).value();
            size_t count = 0;
            while (m.advance().value()) ++count;
            // Keys ending in 6 are 6, 16 and so on up to 256, which makes 26.
            EXPECT_EQ(count, 26u);
        }
    }
    auto e = TermDictionary::empty();
    EXPECT_EQ(e.num_terms(), 0u);
    EXPECT_FALSE(e.get(common::as_bytes("x")).value().has_value());
}

TEST(TermDictionaryTest, RefusedInput) {
    std::vector<uint8_t> bytes;
    common::VecWriter w(bytes);
    TermDictionaryBuilder b(w);
    ASSERT_TRUE(b.insert_key(common::as_bytes("b")).ok());
    // Keys must rise strictly, so both a repeat and a smaller key are refused, and the builder
    // stays usable afterwards.
    auto again = b.insert_key(common::as_bytes("b"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, common::IoErrorKind::Other);
    EXPECT_FALSE(b.insert_key(common::as_bytes("a")).ok());
    // A range of 4 GiB is an error, not a stop.
    TermInfo huge{1, {0, uint64_t{1} << 32}, {0, 0}};
    EXPECT_FALSE(b.insert_value(huge).ok());
    // The longest accepted range is one byte short of 4 GiB, the largest length that fits in 32
    // bits. It is inserted for the same key after the refused one.
    TermInfo fits{1, {0, (uint64_t{1} << 32) - 1}, {0, 0}};
    EXPECT_TRUE(b.insert_value(fits).ok());
}

// --- damaged files ---------------------------------------------------------

void sf_overwrite(const TempDir& t, const std::string& name, const std::vector<uint8_t>& bytes) {
    // Writes to the folder directly, bypassing the directory object, and replaces the whole
    // content.
    std::ofstream out(t.file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> sf_file(const TempDir& t, const std::string& name) {
    std::ifstream in(t.file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SegmentFilesDamageTest, TruncationsAndFlippedBytes) {
    SfSegment s;
    std::vector<SfField> fields;
    SfField f;
    f.mode = IndexRecordOption::WithFreqsAndPositions;
    f.norms = std::vector<uint8_t>(200, 7);
    // 130 documents make one packed block and a tail of two, so damage can hit either form.
    f.terms["x"] = sf_docs(130, 0, 1, 0);
    // The positions replace the frequency of 0 given above: each document now counts 2, which
    // makes 260 positions, more than two blocks.
    for (auto& d : f.terms["x"]) d.positions = {1, 4};
    f.terms["y"] = {{3, {0, 2, 9}}};
    fields.push_back(f);
    SfField g{IndexRecordOption::WithFreqs, {{"z", sf_docs(129, 1, 1, 2)}}, std::vector<uint8_t>(200, 1), 258};
    fields.push_back(g);
    s.write(fields, 200);
    const std::vector<IndexRecordOption> modes = {f.mode, g.mode};
    // Shows that the undamaged files can be read, so later failures come from the damage alone.
    ASSERT_TRUE(sf_read_all(s.dir, modes, 200).ok());
    for (const std::string name : {"s.term", "s.idx", "s.pos", "s.fieldnorm"}) {
        SCOPED_TRACE(name);
        const auto orig = sf_file(s.t, name);
        // Every shortened copy has to be refused, from an empty file to one that lacks only its
        // last byte.
        for (size_t len : {size_t{0}, size_t{1}, size_t{8}, orig.size() / 2, orig.size() - 9, orig.size() - 1}) {
            sf_overwrite(s.t, name, std::vector<uint8_t>(orig.begin(), orig.begin() + len));
            EXPECT_FALSE(sf_read_all(s.dir, modes, 200).ok()) << len;
        }
        for (size_t i = 0; i < orig.size(); ++i) {
            auto bad = orig;
            // Inverting all eight bits guarantees that the byte changes, whatever its value. Some
            // changes are still readable, so no particular outcome is expected.
            bad[i] ^= 0xFF;
            sf_overwrite(s.t, name, bad);
            (void)sf_read_all(s.dir, modes, 200);  // an error or a result, never a crash
        }
        // Puts the intact bytes back before the next file is damaged, so only one file is bad at a
        // time.
        sf_overwrite(s.t, name, orig);
    }
    // Confirms that all four files were restored and still read without an error.
    ASSERT_TRUE(sf_read_all(s.dir, modes, 200).ok());
}

}  // namespace
}  // namespace lumidex
