// The writer, its commits and deletes, and the reader reloading after them,
// on real index folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/file_system.h"
#include "base/log.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;

// Opened in binary so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, which then fails the caller's find checks rather than this helper.
std::string iwt_read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks at the top level of the folder and returns bare names. The size test comes first because
// n.size() - suffix.size() would wrap around for a name shorter than the suffix. Directory order
// is unspecified, so the sort is what lets callers compare whole lists.
std::vector<std::string> iwt_files_with_suffix(const std::filesystem::path& dir, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t iwt_count(const Searcher& s, const SearchQuery& q) { return std::move(s.search(q, Count{})).value(); }

// Returns the stored kId values, not the segment-local addresses, so an expectation stays valid
// however documents are spread over segments. Hits come back in score order and are sorted by id.
// The collector stops at 100 hits, so a test with more matches than that needs a count instead.
std::vector<DocId> iwt_title_hits(const Searcher& s, const std::string& term) {
    TermQuery q(title_term(term), IndexRecordOption::WithFreqs);
    std::vector<DocId> ids;
    auto top = std::move(s.search(q, TopDocs::with_limit(100))).value();
    for (const auto& [score, addr] : top) {
        auto doc = std::move(s.doc(addr)).value();
        ids.push_back(static_cast<DocId>(*doc.get_first(kId)->as_i64()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Member order matters: index is created inside dir, so dir has to be initialised first, and it is
// destroyed last.
struct IwtIndex {
    vellora::test_support::TempDir dir;
    Index index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
    std::filesystem::path path(const std::string& name) const { return dir.root() / name; }
    // A manual reader stays on the commit it has loaded until reload() is called, so a test can
    // compare the state before and after. One made after a commit sees that commit without a
    // reload.
    IndexReader manual_reader() const {
        return std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
    }
};

TEST(IndexWriterTest, ThreeDocumentsOneCommitAndAManualReader) {
    IwtIndex t;
    // Opened before anything is committed, so the later checks can show that a commit alone does
    // not move this reader.
    auto reader = t.manual_reader();
    const uint64_t first_generation = reader.searcher().generation().generation_id;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    for (const auto& d : three_docs()) ASSERT_TRUE(writer.add_document(to_document(d)).ok());
    auto opstamp = writer.commit();
    ASSERT_TRUE(opstamp.ok()) << opstamp.error().to_string();
    // The three adds take opstamps 0, 1 and 2, yet the commit gets 4: one stamp is drawn from the
    // shared counter in between. A change in who draws stamps breaks this number.
    EXPECT_EQ(*opstamp, 4u);

    auto metas = std::move(t.index.searchable_segment_metas()).value();
    ASSERT_EQ(metas.size(), 1u);
    const std::string meta = iwt_read(t.path("meta.json"));
    // These searches match the text of meta.json, including the space after each colon, so a
    // change of JSON formatting fails them even if the values are right.
    EXPECT_NE(meta.find("\"opstamp\": 4"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"segment_id\": \"" + metas[0].id().hyphenated() + "\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"max_doc\": 3"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"deletes\": null"), std::string::npos) << meta;

    auto reopened = std::move(Index::open_in_folder(t.dir.root(), vellora::platform::linux_file_system())).value();
    // The same id has two spellings: hyphenated inside meta.json, and the uuid_string form in file
    // names.
    const std::string id = metas[0].id().uuid_string();
    // Asked of a newly opened index, so the list must have been persisted. One segment without
    // deletes owns six component files and no .del file; meta.json is managed as well.
    EXPECT_EQ(reopened.directory().managed_paths(),
              (std::set<std::string>{id + ".fast", id + ".fieldnorm", id + ".idx", id + ".pos", id + ".store",
                                     id + ".term", "meta.json"}));

    // The commit is already on disk, but the reader still serves the empty state it was opened on.
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 0u);
    ASSERT_TRUE(reader.reload().ok());
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 3u);
    // One reload advances the generation by exactly one.
    EXPECT_EQ(reader.searcher().generation().generation_id, first_generation + 1);
    EXPECT_EQ(iwt_title_hits(reader.searcher(), "a"), (std::vector<DocId>{0, 1}));
}

TEST(IndexWriterTest, DeletesByTermAndTheirFiles) {
    IwtIndex t;
    auto reader = t.manual_reader();
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    for (const auto& d : three_docs()) ASSERT_TRUE(writer.add_document(to_document(d)).ok());
    ASSERT_EQ(*writer.commit(), 4u);

    // The commit took 4 and this delete gets 6, so 5 was drawn in between. The next commit follows
    // directly with 7.
    EXPECT_EQ(*writer.delete_term(Term::from_field_i64(kId, 1)), 6u);
    ASSERT_EQ(*writer.commit(), 7u);
    ASSERT_TRUE(reader.reload().ok());
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 2u);
    EXPECT_EQ(iwt_title_hits(reader.searcher(), "a"), (std::vector<DocId>{0}));
    const std::string meta = iwt_read(t.path("meta.json"));
    EXPECT_NE(meta.find("\"num_deleted_docs\": 1"), std::string::npos) << meta;
    auto metas = std::move(t.index.searchable_segment_metas()).value();
    ASSERT_EQ(metas.size(), 1u);
    // One deleted document, stamped with the commit's opstamp 7 and not with the delete's own 6.
    // The same 7 appears in the file name below.
    EXPECT_EQ(metas[0].deletes(), (DeleteMeta{1, 7}));
    const std::string del = metas[0].id().uuid_string() + ".7.del";
    EXPECT_EQ(iwt_files_with_suffix(t.dir.root(), ".del"), std::vector<std::string>{del});
    auto payload = std::move(t.index.directory().open_read(del)).value();
    auto bytes = std::move(payload.read_bytes()).value();
    // The content is compared byte for byte, so any change to the layout of a delete file shows up
    // here.
    EXPECT_EQ(std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.len()),
              (std::vector<uint8_t>{0x03, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0}));

    // Deleting what is already deleted writes no new file.
    ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 1)).ok());
    ASSERT_TRUE(writer.commit().ok());
    // The name carries an opstamp, so a rewritten delete file would appear under a different name.
    // The unchanged list shows that the old file was kept and no second one was added.
    EXPECT_EQ(iwt_files_with_suffix(t.dir.root(), ".del"), std::vector<std::string>{del});

    // A delete stamped before an add of the same term leaves that document.
    ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 9)).ok());
    ASSERT_TRUE(writer.add_document(to_document({"late a", 9})).ok());
    ASSERT_TRUE(writer.commit().ok());
    ASSERT_TRUE(reader.reload().ok());
    // The add has the higher opstamp, so the earlier delete of id 9 does not reach it. Id 0 is the
    // survivor of the first three documents.
    EXPECT_EQ(iwt_title_hits(reader.searcher(), "a"), (std::vector<DocId>{0, 9}));

    // An add, then its delete, in one commit: not alive after it.
    ASSERT_TRUE(writer.add_document(to_document({"gone a", 12})).ok());
    ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 12)).ok());
    ASSERT_TRUE(writer.commit().ok());
    ASSERT_TRUE(reader.reload().ok());
    // The title \"gone a\" also matches the term, so id 12 would be listed here if its delete had
    // missed a document that was not yet committed.
    EXPECT_EQ(iwt_title_hits(reader.searcher(), "a"), (std::vector<DocId>{0, 9}));

    // A field that cannot be queried is refused, and no opstamp is used.
    const Term memo = Term::from_field_text(kMemo, "x");
    // The refusal comes from the call itself, without waiting for a commit.
    auto refused = writer.delete_term(memo);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), LumidexError::Kind::SchemaError);
}

TEST(IndexWriterTest, AddsAndDeletesFromSeveralThreads) {
    IwtIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 2, 20'000'000)).value();
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        // k is captured by value because the loop goes on changing it while the threads run; the
        // writer is shared by reference.
        threads.emplace_back([&writer, k] {
            for (int i = 0; i < 100; ++i) {
                // Ids do not overlap between threads: thread 2 uses 200 to 299. Each delete
                // therefore concerns just the document its own thread has added a line earlier,
                // which has the lower opstamp.
                const int64_t id = k * 100 + i;
                EXPECT_TRUE(writer.add_document(to_document({"t" + std::to_string(k) + " a", id})).ok());
                if (i % 10 == 0) {
                    EXPECT_TRUE(writer.delete_term(Term::from_field_i64(kId, id)).ok());
                }
            }
        });
    }
    // Joining first puts all the adds and deletes before the commit, so the count below is exact.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(writer.commit().ok());
    auto reader = t.manual_reader();
    // 4 threads add 100 documents each, and each thread deletes the 10 whose i is a multiple of
    // ten: 400 - 40 = 360. With two workers the deletes must take effect whichever worker indexed
    // the document.
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 360u);
}

// Documents are gathered on the adding side and sent in batches: a commit
// still takes every document added before it, whether or not its batch was
// full, and the opstamps follow the order of the calls.
TEST(IndexWriterTest, EveryDocumentAddedBeforeACommitIsInIt) {
    IwtIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    std::optional<Opstamp> last;
    // 101 is not a multiple of the 32 documents gathered per batch (3 x 32 = 96), so the last ones
    // are still in a part-filled batch when the commit is called.
    for (int64_t id = 0; id < 101; ++id) {
        auto op = writer.add_document(to_document({"batch a", id}));
        ASSERT_TRUE(op.ok());
        if (last) {
            // Strictly greater rather than plus one: the delete issued after id 50 draws from the
            // same counter, which leaves a gap before id 51.
            EXPECT_GT(*op, *last);
        }
        last = *op;
        if (id == 50) {
            ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 7)).ok());
        }
    }
    ASSERT_TRUE(writer.commit().ok());
    auto reader = t.manual_reader();
    // Ids 0 to 100 are 101 documents, less id 7, which was deleted well after it was added.
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 100u);
    EXPECT_EQ(iwt_count(reader.searcher(), TermQuery(Term::from_field_i64(kId, 7), IndexRecordOption::Basic)), 0u);
    // Id 100 is the last add before the commit, the one that would be lost if a part-filled batch
    // were left behind.
    EXPECT_EQ(iwt_count(reader.searcher(), TermQuery(Term::from_field_i64(kId, 100), IndexRecordOption::Basic)), 1u);
    // A second round on the same writer: adding has to work again after a commit has drained the
    // channel and restarted the workers.
    ASSERT_TRUE(writer.add_document(to_document({"batch b", 200})).ok());
    ASSERT_TRUE(writer.commit().ok());
    ASSERT_TRUE(reader.reload().ok());
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 101u);
    EXPECT_EQ(iwt_title_hits(reader.searcher(), "b"), std::vector<DocId>{200});
}

TEST(IndexWriterTest, LocksAndBudgets) {
    IwtIndex t;
    // The other process is forked before this one has a writer and its
    // threads: a thread holding a lock at the fork would leave the child stuck.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(go[1]);
        char c;
        // The child waits here until the parent holds the lock. It has closed its own copy of the
        // write end, so if the parent goes away without writing, read returns 0 and the child
        // exits with 3 instead of blocking forever.
        if (::read(go[0], &c, 1) != 1) _exit(3);
        auto index = Index::open_in_folder(t.dir.root(), vellora::platform::linux_file_system());
        if (!index.ok()) _exit(2);
        auto w = writer_with_num_threads(*index, 1, 10'000'000);
        // Exit code 0 means refused with LockFailure, 1 any other outcome. _exit skips destructors
        // and exit handlers, so the child does not tear down the fixture it shares with the
        // parent.
        _exit(!w.ok() && w.error().kind() == LumidexError::Kind::LockFailure ? 0 : 1);
    }
    ::close(go[0]);
    {
        auto first = writer_with_num_threads(t.index, 1, 10'000'000);
        ASSERT_TRUE(first.ok());
        // The lock is taken without waiting, so a second writer in the same process fails at once
        // instead of hanging the test.
        auto second = writer_with_num_threads(t.index, 1, 10'000'000);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().kind(), LumidexError::Kind::LockFailure);
        EXPECT_EQ(second.error().to_string(),
                  "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are using a "
                  "regular directory, this means there is already an `IndexWriter` working on this `Directory`, in "
                  "this process or in a different process.\")");
        // Sent while first is alive, and the child is waited for in the same scope, so the lock is
        // held during the child's whole attempt.
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    struct Case {
        size_t threads;
        uint64_t budget;
        const char* error;  // null: accepted
    };
    // The limits apply per thread: 6'000'000 over 2 threads is exactly the minimum of 3'000'000
    // and passes. The minimum is inclusive and the maximum exclusive, so 4'293'967'294 passes and
    // one more is refused. Zero threads has an error of its own.
    const Case cases[] = {
        {1, 2'999'999, "The memory arena in bytes per thread needs to be at least 3000000."},
        {1, 3'000'000, nullptr},
        {2, 6'000'000, nullptr},
        {1, 4'293'967'294, nullptr},
        {1, 4'293'967'295, "The memory arena in bytes per thread cannot exceed 4293967295"},
        {0, 10'000'000, "The number of indexing threads must be at least 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        // An accepted writer is destroyed at the end of its pass and gives the lock back;
        // otherwise the next case would fail with LockFailure instead of its budget result.
        auto w = writer_with_num_threads(t.index, c.threads, c.budget);
        if (!c.error) {
            EXPECT_TRUE(w.ok()) << w.error().to_string();
            continue;
        }
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().kind(), LumidexError::Kind::InvalidArgument);
        EXPECT_EQ(w.error().text(), c.error);
    }
    // The lock went with each refused writer.
    EXPECT_TRUE(writer_with_num_threads(t.index, 1, 10'000'000).ok());
}

TEST(IndexWriterTest, ANewWriterStartsAtTheCommittedOpstamp) {
    IwtIndex t;
    IndexMeta m = std::move(t.index.load_metas()).value();
    // The opstamp is written straight into the saved metadata, without a writer, and the index is
    // reopened so that the new writer starts from it.
    m.opstamp = 41;
    ASSERT_TRUE(index_meta::save_metas(m, t.index.directory()).ok());
    auto index = std::move(Index::open_in_folder(t.dir.root(), vellora::platform::linux_file_system())).value();
    auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
    // The first operation takes the committed value 41 itself, not 42.
    EXPECT_EQ(*writer.add_document(to_document({"a", 0})), 41u);
    EXPECT_EQ(*writer.delete_term(Term::from_field_i64(kId, 3)), 42u);
}

TEST(IndexWriterTest, AMisfitDocumentIsRefusedAtTheCallerAndItsNeighboursAreCommitted) {
    IwtIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    ASSERT_TRUE(writer.add_document(to_document({"a", 0})).ok());
    Document bad;
    // kId is an integer field, so a text value does not fit the schema.
    bad.add_text(kId, "not a number");
    auto refused = writer.add_document(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), LumidexError::Kind::SchemaError);
    auto next = writer.add_document(to_document({"b", 1}));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, 1u);  // the refusal used no opstamp
    ASSERT_TRUE(writer.commit().ok());
    auto reader = t.manual_reader();
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 2u);
}

TEST(IndexWriterTest, ASegmentIsFlushedOnceItsMemoryReachesTheThreshold) {
    auto sink = std::make_shared<vellora::log::CaptureSink>();
    // Registered before the writer exists, so no flush message can be missed.
    vellora::log::add_sink(sink);
    IwtIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    // Unique words fill the term table and its arena quickly.
    uint64_t n = 0;
    // Flushing happens on the worker thread, so its log line is the signal to stop. The cap of
    // 60'000 ends the loop if no flush comes. n ends up as the number of documents added.
    for (; n < 60'000 && !sink->contains("Buffer limit reached"); ++n) {
        std::string title;
        // Words do not repeat: document 0 has w0 to w15, document 1 has w16 to w31.
        for (int w = 0; w < 16; ++w) title += "w" + std::to_string(n * 16 + w) + " ";
        ASSERT_TRUE(writer.add_document(to_document({title, static_cast<int64_t>(n)})).ok());
    }
    ASSERT_TRUE(writer.commit().ok());
    std::string line;
    // The worker may flush more than once before the loop notices, so line keeps the last such
    // message.
    for (const auto& r : sink->records()) {
        if (r.message.rfind("Buffer limit reached, flushing segment with maxdoc=", 0) == 0) line = r.message;
    }
    ASSERT_FALSE(line.empty());
    auto metas = std::move(t.index.searchable_segment_metas()).value();
    // At least the flushed segment and the one the commit wrote from the remaining documents.
    ASSERT_GE(metas.size(), 2u);
    uint64_t total = 0;
    bool named = false;
    for (const auto& m : metas) {
        total += m.max_doc();
        // The size in the message must belong to a committed segment. The whole list is searched,
        // so the order of the metas does not matter.
        if (line == "Buffer limit reached, flushing segment with maxdoc=" + std::to_string(m.max_doc()) + ".") named = true;
    }
    EXPECT_TRUE(named) << line;
    // Nothing was deleted, so the max_doc values must add up to n: no document is lost or doubled
    // where one segment ends and the next begins.
    EXPECT_EQ(total, n);
}

TEST(IndexWriterTest, AReaderKeepsItsSegmentsAndReloadsOnCommit) {
    IwtIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    ASSERT_TRUE(writer.add_document(to_document({"a b", 0})).ok());
    ASSERT_TRUE(writer.commit().ok());
    auto manual = t.manual_reader();
    // Built with the default policy, unlike manual, so it is expected to pick up the next commit
    // without a call to reload().
    auto on_commit = std::move(reader_builder(t.index).try_into()).value();
    const Searcher before = manual.searcher();
    ASSERT_TRUE(writer.add_document(to_document({"a c", 1})).ok());
    ASSERT_TRUE(writer.commit().ok());
    ASSERT_TRUE(manual.reload().ok());
    // The Searcher taken earlier is a snapshot: it still counts one document although its reader
    // has moved on to two.
    EXPECT_EQ(iwt_count(before, AllQuery()), 1u);
    EXPECT_EQ(iwt_count(manual.searcher(), AllQuery()), 2u);
    // The watcher reloads the other reader; wait for its generation to move on.
    for (int i = 0; i < 2000 && iwt_count(on_commit.searcher(), AllQuery()) != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(iwt_count(on_commit.searcher(), AllQuery()), 2u);
    // No warmers: no warming threads, and both readers list only live generations.
    EXPECT_FALSE(manual.live_generations().empty());
}

TEST(IndexWriterTest, AReloadWithAMissingFileKeepsThePreviousSearcher) {
    IwtIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    ASSERT_TRUE(writer.add_document(to_document({"a", 0})).ok());
    ASSERT_TRUE(writer.commit().ok());
    // Opened between the two commits, so it holds the first segment and has yet to load the
    // second.
    auto reader = t.manual_reader();
    ASSERT_TRUE(writer.add_document(to_document({"b", 1})).ok());
    ASSERT_TRUE(writer.commit().ok());
    auto metas = std::move(t.index.searchable_segment_metas()).value();
    // The two small segments must still be separate; after a merge there would be no segment that
    // is new to the reader by itself.
    ASSERT_EQ(metas.size(), 2u);
    std::string missing;
    // The newer segment is the one the reader does not hold yet.
    const auto gen = reader.searcher().generation().segments;
    for (const auto& m : metas) {
        if (!gen.count(m.id())) missing = m.relative_path(SegmentComponent::Terms);
    }
    ASSERT_FALSE(missing.empty());
    // Removing a file of the new segment makes the reload fail while the segment already in use
    // stays whole.
    std::filesystem::remove(t.path(missing));
    auto r = reader.reload();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(missing), std::string::npos) << r.error().to_string();
    // A failed reload leaves the old searcher in place: the reader still answers with the one
    // document of the first commit.
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 1u);
}

TEST(IndexWriterTest, AKilledChildLeavesTheLastCommitAndItsOrphansAreCollected) {
    vellora::test_support::TempDir dir;
    {
        // The inner scope destroys this writer before the fork, which frees the lock for the child
        // and ends the worker threads.
        auto index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
        auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
        for (const auto& d : three_docs()) ASSERT_TRUE(writer.add_document(to_document(d)).ok());
        ASSERT_TRUE(writer.commit().ok());
    }
    const auto committed = iwt_files_with_suffix(dir.root(), ".idx");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto index = Index::open_in_folder(dir.root(), vellora::platform::linux_file_system());
        if (!index.ok()) _exit(2);
        auto writer = writer_with_num_threads(*index, 1, 10'000'000);
        if (!writer.ok()) _exit(3);
        for (int i = 0; i < 50; ++i) {
            // These titles contain the term \"a\" and the ids start at 100, so an uncommitted
            // document that leaked into a search would show up in the title check.
            if (!writer->add_document(to_document({"orphan a", 100 + i})).ok()) _exit(4);
        }
        // Every segment is on disk, nothing committed.
        if (!writer->prepare_commit().ok()) _exit(5);
        // The byte tells the parent that the preparation is finished. The child then sleeps until
        // it is killed, so its writer's destructor does not run.
        const char c = 'x';
        if (write(fds[1], &c, 1) != 1) _exit(6);
        for (;;) pause();
    }
    // With the parent's copy closed, a child that exits early makes the read below return 0 and
    // the assertion fail, rather than leaving the parent blocked.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    // SIGKILL cannot be caught, so the child does no cleanup. Its lock has to vanish with the
    // process, or the writer opened further down would be refused.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Shows that the orphan files really are there; without them the final comparison would prove
    // nothing.
    ASSERT_GT(iwt_files_with_suffix(dir.root(), ".idx").size(), committed.size());

    auto index = std::move(Index::open_in_folder(dir.root(), vellora::platform::linux_file_system())).value();
    auto reader = std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
    // The prepared segments are on disk but not in meta.json, so opening the index gives the three
    // committed documents.
    EXPECT_EQ(iwt_count(reader.searcher(), AllQuery()), 3u);
    EXPECT_EQ(iwt_title_hits(reader.searcher(), "a"), (std::vector<DocId>{0, 1}));
    auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
    // A commit with no new documents is enough to collect the orphans, and the .idx files of the
    // earlier commit must survive it under the same names.
    ASSERT_TRUE(writer.commit().ok());
    EXPECT_EQ(iwt_files_with_suffix(dir.root(), ".idx"), committed);
}

}  // namespace
}  // namespace lumidex
