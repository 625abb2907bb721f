// Merges: the policy's levels, the term merger, the batch stream, and the
// writer merging its committed segments in the background.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/file_system.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/indexer/merger.h"
#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/searcher/test_segments.h"
#include "lumidex/sstable/sstable.h"

namespace lumidex {
namespace {
using namespace test_segments;

// Segments of equal size with nothing deleted and fresh ids, so a candidate's members can be told
// apart by id.
std::vector<MergeSegmentInfo> mgt_segments(size_t n, uint32_t docs) {
    std::vector<MergeSegmentInfo> out;
    for (size_t i = 0; i < n; ++i) out.push_back({SegmentId::generate(), docs, 0});
    return out;
}

// Runs the policy on counts alone, without an index. The cases sit close to its borders: seven
// segments against the eight needed, 10,000,001 documents against a limit of 10,000,000, and sizes
// just inside and outside the 0.75 width of a level.
TEST(MergePolicyTest, LevelsAndCandidates) {
    LogMergePolicy p;
    struct Case {
        const char* name;
        std::vector<std::vector<std::pair<size_t, uint32_t>>> groups;  // (count, docs)
        std::vector<size_t> candidate_sizes;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"eight small", {{{8, 100}}}, {8}},
        {"seven small", {{{7, 100}}}, {}},
        {"too large to merge", {{{8, 10'000'001}}}, {}},
        {"1,000,000 and 600,000 share a level", {{{4, 1'000'000}, {4, 600'000}}}, {8}},
        {"1,000,000 and 500,000 do not", {{{4, 1'000'000}, {4, 500'000}}}, {}},
        {"two levels, larger first", {{{8, 5'000}, {8, 1'000'000}}}, {8, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MergeSegmentInfo> in;
        // The groups are joined into one flat list, so the policy has to find the levels itself.
        for (const auto& g : c.groups) {
            for (const auto& [n, docs] : g) {
                auto s = mgt_segments(n, docs);
                in.insert(in.end(), s.begin(), s.end());
            }
        }
        auto out = p.candidates(in);
        // Must hold before the loop below uses out's indexes on candidate_sizes.
        ASSERT_EQ(out.size(), c.candidate_sizes.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].segment_ids.size(), c.candidate_sizes[i]);
    }
    // The larger level comes first, each candidate largest segment first.
    auto big = mgt_segments(8, 1'000'000);
    auto small = mgt_segments(8, 5'000);
    // The small segments go in first, so finding the large level in front shows that the order
    // comes from the policy and not from the input.
    std::vector<MergeSegmentInfo> in = small;
    in.insert(in.end(), big.begin(), big.end());
    auto out = p.candidates(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].segment_ids[0], big[0].id);
    EXPECT_EQ(out[1].segment_ids[0], small[0].id);
    // Deleted ratios: never above 1.0, so only a lower threshold merges a short level.
    std::vector<MergeSegmentInfo> three = mgt_segments(3, 10);
    // Nine of ten deleted is a ratio of 0.9: not above the default 1.0, but above the 0.5 set
    // below. Three segments are too few for a merge by count, so the ratio alone decides.
    three[1].num_deleted_docs = 9;
    EXPECT_TRUE(p.candidates(three).empty());
    LogMergePolicy eager;
    eager.del_docs_ratio_before_merge = 0.5f;
    EXPECT_EQ(eager.candidates(three).size(), 1u);
    EXPECT_EQ(p.debug(),
              "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
              "level_log_size: 0.75, del_docs_ratio_before_merge: 1 }");
}

// The merger steps through the union of the keys in order and, for each, names the inputs holding
// it with the key's ordinal in that input. "c" is in both tables, as the second key of each, so it
// comes once with {0, 1} and {1, 1}.
TEST(TermDictionaryMergerTest, TermsOfEveryInputInOrder) {
    auto table = [](std::vector<std::string> keys) {
        std::vector<std::vector<uint8_t>> k;
        for (auto& s : keys) k.emplace_back(s.begin(), s.end());
        return std::move(sstable::Dictionary::open(OwnedBytes(sstable::build_table(sstable::ValueKind::Unit, k)),
                                                   sstable::ValueKind::Unit))
            .value();
    };
    auto d0 = table({"a", "c"});
    auto d1 = table({"b", "c"});
    std::vector<sstable::Streamer> streams;
    streams.push_back(std::move(d0.stream()).value());
    streams.push_back(std::move(d1.stream()).value());
    TermDictionaryMerger m(std::move(streams));
    std::vector<std::pair<std::string, std::vector<std::pair<size_t, TermOrdinal>>>> got;
    while (*m.advance()) got.emplace_back(std::string(m.key().begin(), m.key().end()), m.current());
    using P = std::vector<std::pair<size_t, TermOrdinal>>;
    EXPECT_EQ(got, (std::vector<std::pair<std::string, P>>{{"a", P{{0, 0}}}, {"b", P{{1, 0}}}, {"c", P{{0, 1}, {1, 1}}}}));
    // Asking again after the end must give false again, not an error.
    EXPECT_FALSE(*m.advance());
}

// A batch stream hides empty batches from its reader, because to the reader a batch means there is
// work. The batches sent here are full, empty and full, and just two come out.
TEST(BatchStreamTest, SkipsEmptyBatchesAndLooksAhead) {
    auto [tx, rx] = vellora::Channel<AddBatch>::bounded(10);
    AddBatch one, empty, two;
    one.push(AddOperation{1, {}});
    two.push(AddOperation{2, {}});
    ASSERT_TRUE(tx.send(std::move(one)).ok());
    ASSERT_TRUE(tx.send(std::move(empty)).ok());
    ASSERT_TRUE(tx.send(std::move(two)).ok());
    // Replacing the sender drops the last one and closes the channel; with it still open, the
    // final next would wait for more instead of reporting the end.
    tx = vellora::Sender<AddBatch>();
    BatchStream s(std::move(rx));
    ASSERT_NE(s.peek(), nullptr);
    // Peeking twice and then taking the same batch shows that peek consumes nothing.
    EXPECT_EQ((*s.peek())[0].opstamp, 1u);
    EXPECT_EQ((*s.peek())[0].opstamp, 1u);
    EXPECT_EQ((*s.next())[0].opstamp, 1u);
    EXPECT_EQ((*s.next())[0].opstamp, 2u);
    EXPECT_FALSE(s.next().has_value());

    auto [tx2, rx2] = vellora::Channel<AddBatch>::bounded(10);
    // With nothing but an empty batch in the channel, next has to report the end and not hand out
    // a batch without operations.
    ASSERT_TRUE(tx2.send(AddBatch{}).ok());
    tx2 = vellora::Sender<AddBatch>();
    BatchStream only_empty(std::move(rx2));
    EXPECT_FALSE(only_empty.next().has_value());
    // More than four operations spill past the inline room.
    AddBatch many;
    for (Opstamp o = 0; o < 6; ++o) many.push(AddOperation{o, {}});
    EXPECT_EQ(many.size(), 6u);
    EXPECT_EQ(many[5].opstamp, 5u);
    std::vector<uint32_t> gaps;
    const std::vector<uint32_t> pos{4, 9, 12};
    // Each position is stored as its distance from the one before, the first from 0: 4, 9 - 4 = 5,
    // 12 - 9 = 3.
    auto g = delta_encode_positions(gaps, pos);
    EXPECT_EQ(std::vector<uint32_t>(g.begin(), g.end()), (std::vector<uint32_t>{4, 5, 3}));
}

// Gives the hits by their stored id and not by address, since a document's address differs between
// a merged index and one with a segment per document. That makes the results of the two
// comparable.
std::vector<std::pair<DocId, float>> mgt_hits(const Searcher& s, const std::string& term) {
    // Frequencies are requested because the scores are compared as well.
    TermQuery q(title_term(term), IndexRecordOption::WithFreqs);
    auto top = std::move(s.search(q, TopDocs::with_limit(100))).value();
    std::vector<std::pair<DocId, float>> out;
    for (const auto& [score, addr] : top) {
        auto doc = std::move(s.doc(addr)).value();
        out.emplace_back(static_cast<DocId>(*doc.get_first(kId)->as_i64()), score);
    }
    // Search returns hits by score; sorting by id makes the comparison independent of how ties are
    // ordered.
    std::sort(out.begin(), out.end());
    return out;
}

std::string mgt_read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Follows a background merge from both sides: a reader opened on seven segments goes on using them
// while the eighth commit sets off the merge, and a reloaded one sees the single result. The steps
// depend on their order, as the old files can go only after the old searcher is dropped.
TEST(MergeTest, EightCommitsMergeIntoOneSegment) {
    vellora::test_support::TempDir dir;
    auto index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
    // Manual reload keeps the reader on the commit it last loaded, so the test decides when it
    // sees the merged segment.
    auto reader = std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
    // With one indexing thread, each commit of one document makes exactly one segment.
    auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
    const std::vector<std::string> titles{"a b", "a a c", "b c d e", "a", "c c", "d a", "e b", "a e"};
    std::set<std::string> old_files;
    for (size_t i = 0; i < titles.size(); ++i) {
        ASSERT_TRUE(writer.add_document(to_document({titles[i], static_cast<int64_t>(i)})).ok());
        ASSERT_TRUE(writer.commit().ok());
        // After the seventh commit, one short of a merge, the reader takes hold of the seven
        // segments and their file names are noted for the check at the end.
        if (i == 6) {
            ASSERT_TRUE(reader.reload().ok());
            auto current = std::move(index.searchable_segment_metas()).value();
            for (const auto& m : current) {
                auto f = m.list_files();
                old_files.insert(f.begin(), f.end());
            }
        }
    }
    // Merging runs in the background, so the segment list is settled only after this wait.
    writer.wait_merging_threads();
    // Before: seven segments held by the reader; after, everything merged.
    auto metas = std::move(index.searchable_segment_metas()).value();
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0].max_doc(), 8u);
    EXPECT_NE(mgt_read(dir.root() / "meta.json").find("\"max_doc\": 8"), std::string::npos);

    // Held in an optional so that it can be dropped later, before the test object itself ends.
    std::optional<Searcher> before = reader.searcher();
    ASSERT_EQ(before->segment_readers().size(), 7u);
    ASSERT_TRUE(reader.reload().ok());
    const Searcher after = reader.searcher();
    ASSERT_EQ(after.segment_readers().size(), 1u);
    EXPECT_EQ(*after.search(AllQuery(), Count{}), 8u);
    // The old searcher still works on its own segments.
    EXPECT_EQ(*before->search(AllQuery(), Count{}), 7u);

    // Same hits and scores as eight separate segments give.
    Folder separate;
    std::vector<std::vector<Doc>> one_each;
    // Builds the reference with one document per segment, in the same order and with the same ids,
    // so nothing but the merge separates the two indexes.
    for (size_t i = 0; i < titles.size(); ++i) one_each.push_back({{titles[i], static_cast<int64_t>(i)}});
    separate.write(one_each);
    auto reference = std::move(separate.searcher()).value();
    for (const char* t : {"a", "b", "c", "d", "e"}) {
        SCOPED_TRACE(t);
        // Scores are compared as exact floats, so the merged segment has to yield the same term
        // and length statistics as the eight segments do together.
        EXPECT_EQ(mgt_hits(after, t), mgt_hits(reference, t));
    }
    // The old files go once no searcher holds them and a later collection ran.
    before.reset();
    // No document was added; the commit is there to run the collection. The reader let go of the
    // old segments at its last reload, and the reset above dropped the searcher still using them.
    ASSERT_TRUE(writer.commit().ok());
    // Opening the index anew reads the list of managed files from the folder, so the names must be
    // gone from there as well as from the disk.
    auto managed = std::move(Index::open_in_folder(dir.root(), vellora::platform::linux_file_system())).value().directory().managed_paths();
    for (const auto& f : old_files) {
        EXPECT_FALSE(std::filesystem::exists(dir.root() / f)) << f;
        EXPECT_FALSE(managed.count(f)) << f;
    }
}

// Of four documents, the second of the first segment is deleted and the other segment goes in
// whole, which leaves three. They are renumbered without a gap, and the dictionary, the token
// count and the store must all agree with the new numbering.
TEST(MergeTest, DeletedDocumentsLeaveTheMergedSegment) {
    Folder f;
    auto segments = f.write({{{"a b", 0}, {"a c", 1}}, {{"c d", 2}, {"a d", 3}}});
    // Delete document 1 of the first segment and everything of the second but one.
    auto index = f.index();
    std::vector<Segment> inputs;
    {
        // The set holds the living documents: it starts full with 0 and 1, and removing 1 marks
        // that one as deleted.
        auto bits = bitpacker::BitSet::with_max_value_and_full(2);
        bits.remove(1);
        Segment s0 = segments[0].with_delete_meta(1, 10);
        // The delete file has to be complete before Merger::open reads the segment.
        auto w = std::move(s0.open_write(SegmentComponent::Delete)).value();
        ASSERT_TRUE(bits.serialize(w).ok());
        ASSERT_TRUE(w.terminate().ok());
        inputs.push_back(s0);
        inputs.push_back(segments[1]);
    }
    auto merger = std::move(Merger::open(index.schema(), index.settings(), inputs)).value();
    EXPECT_EQ(merger.max_doc(), 3u);
    auto mapping = std::move(merger.doc_id_mapping()).value();
    EXPECT_EQ(mapping.kind, MappingKind::StackedWithDeletes);
    // The place in the list is the new DocId and the entry the old address, so old document 0 of
    // the second segment becomes 1.
    EXPECT_EQ(mapping.new_to_old, (std::vector<DocAddress>{{0, 0}, {1, 0}, {1, 1}}));
    Segment out = index.new_segment();
    auto serializer = std::move(SegmentSerializer::for_segment(out, true)).value();
    ASSERT_EQ(*merger.write(std::move(serializer)), 3u);
    auto reader = std::move(SegmentReader::open(out.with_max_doc(3))).value();
    auto inv = std::move(reader.inverted_index(kTitle)).value();
    // "a" was in three documents and is left in two; "c" survives only in "c d". The three
    // remaining titles have two words each, which gives the 6 tokens.
    EXPECT_EQ(*inv->doc_freq(title_term("a")), 2u);
    EXPECT_EQ(*inv->doc_freq(title_term("b")), 1u);
    EXPECT_EQ(*inv->doc_freq(title_term("c")), 1u);
    EXPECT_EQ(inv->total_num_tokens(), 6u);
    auto stores = std::move(StoreReader::open(reader.store_file(), 1)).value();
    // New document 1 came from the start of the second segment, where the id is 2.
    EXPECT_EQ(std::move(stores.get(1)).value().get_first(kId)->as_i64(), 2);
}

// The segment really has three documents, and its metadata is made to claim two and then four. The
// merge must end with a DataCorruption error in both cases and never produce a segment.
TEST(MergeTest, CorruptInputsAreRefused) {
    Folder f;
    auto segments = f.write({{{"a b", 0}, {"a c", 1}, {"c", 2}}});
    auto index = f.index();
    struct Case {
        const char* name;
        uint32_t claimed_max_doc;
    };
    // Fewer documents than the postings name, and more than the norms hold.
    for (const Case& c : {Case{"postings past max_doc", 2}, Case{"norms short of max_doc", 4}}) {
        SCOPED_TRACE(c.name);
        Segment lying = segments[0].with_max_doc(c.claimed_max_doc);
        auto merger = Merger::open(index.schema(), index.settings(), {lying});
        // The mismatch may be noticed on opening or not until writing; either is accepted as long
        // as the error kind is the same.
        if (!merger.ok()) {
            EXPECT_EQ(merger.error().kind(), LumidexError::Kind::DataCorruption) << merger.error().to_string();
            continue;
        }
        auto serializer = std::move(SegmentSerializer::for_segment(index.new_segment(), true)).value();
        auto r = merger->write(std::move(serializer));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), LumidexError::Kind::DataCorruption) << r.error().to_string();
    }
}

}  // namespace
}  // namespace lumidex

namespace lumidex {
namespace {
using namespace test_segments;

// Covers merging under a sort field. The ids ascend within each input, so whole segments can be
// stacked when their ranges do not meet (1 to 3 and 5 to 9), and have to be interleaved when they
// do (5 to 9 and 6 to 12).
TEST(SortedMergeTest, SegmentKeysAndTheMergedOrder) {
    Folder f;
    auto segments = f.write({{{"a", 5}, {"a", 7}, {"a", 9}}, {{"a b", 1}, {"b", 3}}, {{"a", 6}, {"b", 10}, {"a", 12}}});
    const Index& index = f.index();
    const IndexSortByField by_id{"id", Order::Asc};
    std::vector<uint64_t> keys;
    for (const auto& s : segments) {
        auto r = std::move(SegmentReader::open(s)).value();
        auto k = Merger::reader_with_min_sort_value(by_id, std::move(r));
        ASSERT_TRUE(k.ok()) << k.error().to_string();
        // The keys are compared with each other and not with the ids, because the smallest value
        // comes back in its unsigned order form.
        keys.push_back(k->second);
    }
    EXPECT_LT(keys[1], keys[0]);  // 1..3 before 5..9
    EXPECT_LT(keys[0], keys[2]);
    // A sort field unknown to the schema is reported as an error, not treated as a segment without
    // values.
    auto missing = Merger::reader_with_min_sort_value({"nope", Order::Asc}, std::move(SegmentReader::open(segments[0])).value());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), LumidexError::Kind::FieldNotFound);

    // The sort order is set on a copy of the settings, so it applies to these mergers and not to
    // the index.
    IndexSettings sorted = index.settings();
    sorted.sort_by_field = by_id;
    // Disjoint ranges are stacked, in key order.
    auto stacked = std::move(Merger::open(index.schema(), sorted, {segments[0], segments[1]})).value();
    auto m1 = std::move(stacked.doc_id_mapping()).value();
    EXPECT_EQ(m1.kind, MappingKind::Stacked);
    EXPECT_EQ(m1.new_to_old.front(), (DocAddress{0, 0}));
    // The merger has reordered its readers, so address {0, 0} above means the first document of
    // segments[1], although that segment was passed second.
    EXPECT_EQ(stacked.readers()[0].segment_id(), segments[1].id());
    // Overlapping ranges interleave by value, each segment in id order.
    auto interleaved = std::move(Merger::open(index.schema(), sorted, {segments[0], segments[2]})).value();
    auto m2 = std::move(interleaved.doc_id_mapping()).value();
    EXPECT_EQ(m2.kind, MappingKind::Sorted);
    // By id the order is 5, 6, 7, 9, 10, 12, drawn from the first and second input as 0, 1, 0, 0,
    // 1, 1.
    EXPECT_EQ(m2.new_to_old, (std::vector<DocAddress>{{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}}));
    Segment out = index.new_segment();
    ASSERT_EQ(*interleaved.write(std::move(SegmentSerializer::for_segment(out, true)).value()), 6u);
    auto reader = std::move(SegmentReader::open(out.with_max_doc(6))).value();
    auto inv = std::move(reader.inverted_index(kTitle)).value();
    auto postings = std::move(inv->read_postings(title_term("a"), IndexRecordOption::Basic)).value();
    ASSERT_TRUE(postings.has_value());
    std::vector<DocId> docs;
    for (DocId d = postings->doc(); d != TERMINATED; d = postings->advance()) docs.push_back(d);
    // Postings must follow the new numbering too: the title "b" belongs to id 10, now document 4,
    // so "a" is in all the others.
    EXPECT_EQ(docs, (std::vector<DocId>{0, 1, 2, 3, 5}));
    auto store = std::move(StoreReader::open(reader.store_file(), 1)).value();
    EXPECT_EQ(std::move(store.get(4)).value().get_first(kId)->as_i64(), 10);
}

}  // namespace
}  // namespace lumidex
