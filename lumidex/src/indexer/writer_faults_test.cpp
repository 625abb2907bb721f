// Failures the writer must report and recover from, forced through a
// directory that refuses chosen writes; damaged committed indexes.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "platform/file_system.h"
#include "lumidex/src/directory/mmap_directory.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/query/all_query.h"
#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;

// Refuses `remaining` opens for writing of files ending in `suffix`.
struct WftFaults {
    std::mutex mu;
    std::string suffix;
    int remaining = 0;
    // Each match uses up one armed failure: after arm(".del", 1) the first open of a ".del" file
    // is refused and the next one passes. Paths with another ending leave the count alone.
    bool should_fail(const std::string& path) {
        std::lock_guard l(mu);
        // The length test must come before compare(), because the unsigned subtraction would wrap
        // for a path shorter than the suffix.
        if (remaining <= 0 || path.size() < suffix.size() ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return false;
        }
        --remaining;
        return true;
    }
    void arm(std::string s, int n) {
        std::lock_guard l(mu);
        suffix = std::move(s);
        remaining = n;
    }
};

// Forwards every call to the inner directory; only open_write asks the shared faults first.
// atomic_write is passed on unasked, so an armed fault can only hit files opened through
// open_write.
class WftDirectory final : public Directory {
public:
    WftDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<WftFaults> f) : inner_(std::move(inner)), faults_(std::move(f)) {}
    // The clone gets the same faults object, not a copy, so a fault armed after the index was
    // opened also reaches the clones the index works with.
    std::unique_ptr<Directory> box_clone() const override {
        return std::make_unique<WftDirectory>(inner_->box_clone(), faults_);
    }
    std::string debug_text() const override { return inner_->debug_text(); }
    vellora::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(const std::string& p) const override {
        return inner_->get_file_handle(p);
    }
    vellora::Result<FileSlice, OpenReadError> open_read(const std::string& p) const override { return inner_->open_read(p); }
    vellora::Result<void, DeleteError> delete_file(const std::string& p) const override { return inner_->delete_file(p); }
    vellora::Result<bool, OpenReadError> exists(const std::string& p) const override { return inner_->exists(p); }
    vellora::Result<FileWriter, OpenWriteError> open_write(const std::string& p) const override {
        if (faults_->should_fail(p)) {
            return vellora::err(OpenWriteError{OpenWriteError::Kind::IoError, p,
                                               share(IoError{IoErrorKind::Other, 5, "injected write failure"})});
        }
        return inner_->open_write(p);
    }
    vellora::Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& p) const override {
        return inner_->atomic_read(p);
    }
    IoResult<void> atomic_write(const std::string& p, Bytes d) const override { return inner_->atomic_write(p, d); }
    IoResult<void> sync_directory() const override { return inner_->sync_directory(); }
    vellora::Result<LockGuard, LockError> acquire_lock(const LockRecord& l) const override { return inner_->acquire_lock(l); }
    LumidexResult<WatchHandle> watch(WatchCallback cb) const override { return inner_->watch(std::move(cb)); }

private:
    std::unique_ptr<Directory> inner_;
    std::shared_ptr<WftFaults> faults_;
};

std::string wft_read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Maps file names to sizes. Comparing two listings shows added, removed and resized files, but not
// a change of content that keeps the size.
std::map<std::string, uintmax_t> wft_listing(const std::filesystem::path& dir) {
    std::map<std::string, uintmax_t> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path().filename().string()] = e.file_size();
    return out;
}

// The member order matters: `index` is initialized by open(), which already uses `dir` and
// `faults`, so both must be declared before it.
struct WftIndex {
    vellora::test_support::TempDir dir;
    std::shared_ptr<WftFaults> faults = std::make_shared<WftFaults>();
    Index index = open();
    // Creates the index on disk through the plain folder first, then opens the same folder again
    // through the fault directory. The metas are loaded through that wrapped directory, and the
    // returned index keeps it, so later writes pass the fault check.
    Index open() {
        (void)Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system());
        auto mmap = std::move(MmapDirectory::open(dir.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value();
        auto managed = std::move(ManagedDirectory::wrap(std::make_unique<WftDirectory>(mmap.box_clone(), faults))).value();
        SegmentMetaInventory inventory;
        auto metas = std::move(index::load_metas(managed, inventory)).value();
        return Index::from_metas(std::move(managed), metas, std::move(inventory));
    }
    // Builds a new reader on each call, so the count reflects the last successful commit and does
    // not depend on a reload.
    uint64_t count() const {
        auto r = std::move(reader_builder(index).reload_policy(ReloadPolicy::Manual).try_into()).value();
        return *r.searcher().search(AllQuery(), Count{});
    }
};

// The fault hits the file that records the deletes. After the failed commit meta.json must be byte
// for byte the same and all 3 documents still counted. The second commit gets no new operation,
// yet must bring the count to 2, which shows that the pending delete outlived the failure.
TEST(WriterFaultsTest, AFailedDeleteFileLeavesTheMetaAndTheNextCommitAppliesIt) {
    WftIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    for (const auto& d : three_docs()) ASSERT_TRUE(writer.add_document(to_document(d)).ok());
    ASSERT_TRUE(writer.commit().ok());
    const std::string meta = wft_read(t.dir.root() / "meta.json");
    t.faults->arm(".del", 1);
    ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 1)).ok());
    auto failed = writer.commit();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), LumidexError::Kind::OpenWriteError);
    EXPECT_EQ(wft_read(t.dir.root() / "meta.json"), meta);
    EXPECT_EQ(t.count(), 3u);
    ASSERT_TRUE(writer.commit().ok());
    EXPECT_EQ(t.count(), 2u);
}

TEST(WriterFaultsTest, AFailedSegmentWriteFailsTheNextCommitAndTheWriterGoesOn) {
    WftIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    t.faults->arm(".idx", 1);
    // Adding succeeds although the segment cannot be written; the failure surfaces only in the
    // commit that follows.
    ASSERT_TRUE(writer.add_document(to_document({"lost a", 0})).ok());
    auto failed = writer.commit();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), LumidexError::Kind::OpenWriteError);
    // A worker must be running again after the failure, or the documents added below would have
    // nobody to index them.
    EXPECT_EQ(writer.num_running_workers(), 1u);
    ASSERT_TRUE(writer.add_document(to_document({"kept a", 1})).ok());
    ASSERT_TRUE(writer.add_document(to_document({"kept b", 2})).ok());
    ASSERT_TRUE(writer.commit().ok());
    // Only "kept a" and "kept b" count. "lost a" went down with its segment and must not reappear
    // here or in the later count of 3.
    EXPECT_EQ(t.count(), 2u);
    ASSERT_TRUE(writer.add_document(to_document({"later", 3})).ok());
    ASSERT_TRUE(writer.commit().ok());
    EXPECT_EQ(t.count(), 3u);
}

// A delete whose visit throws once: the worker applying it ends unrecoverably.
class WftThrowingWeight final : public Weight {
public:
    explicit WftThrowingWeight(std::shared_ptr<std::atomic<int>> left) : left_(std::move(left)) {}
    // The test needs only the visit without scores. An error here makes a use of the scoring path
    // show up instead of passing as an empty result.
    LumidexResult<BoxedScorer> scorer(const SegmentReader&, Score) const override {
        return vellora::err(LumidexError::of(LumidexError::Kind::InternalError, "unused"));
    }
    LumidexResult<Explanation> explain(const SegmentReader&, DocId) const override {
        return vellora::err(LumidexError::of(LumidexError::Kind::InternalError, "unused"));
    }
    LumidexResult<void> for_each_no_score(const SegmentReader&, const DocCallback&) const override {
        // fetch_sub returns the value before the subtraction: starting from 1, the first visit
        // sees 1 and throws, the second sees 0 and returns without reporting a document. From then
        // on the query matches nothing.
        if (left_->fetch_sub(1) > 0) throw std::runtime_error("visit failed");
        return {};
    }

private:
    std::shared_ptr<std::atomic<int>> left_;
};
class WftThrowingQuery final : public SearchQuery {
public:
    // Copies of the query and the weights made from them share this counter, so there is one throw
    // in total, not one per clone. A plain int would be copied by box_clone() and could throw
    // again.
    std::shared_ptr<std::atomic<int>> left = std::make_shared<std::atomic<int>>(1);
    std::unique_ptr<SearchQuery> box_clone() const override { return std::make_unique<WftThrowingQuery>(*this); }
    std::string debug() const override { return "WftThrowingQuery"; }
    LumidexResult<BoxedWeight> weight(const ScoringMode&) const override {
        return BoxedWeight(std::make_unique<WftThrowingWeight>(left));
    }
};

// The throwing delete lies between two documents, so the worker fails while it holds "a" and "c".
// The commit must report the thread's end as an error, and a replacement must then index "b". The
// final count of 1 shows that neither earlier document survived.
TEST(WriterFaultsTest, AWorkerEndedUnrecoverablyIsReportedAndReplaced) {
    WftIndex t;
    auto writer = std::move(writer_with_num_threads(t.index, 1, 10'000'000)).value();
    ASSERT_TRUE(writer.add_document(to_document({"a", 0})).ok());
    ASSERT_TRUE(writer.delete_query(WftThrowingQuery()).ok());
    // A document stamped after the delete makes the worker apply it.
    ASSERT_TRUE(writer.add_document(to_document({"c", 2})).ok());
    auto failed = writer.commit();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), LumidexError::Kind::ErrorInThread);
    EXPECT_EQ(failed.error().text(), "Any { .. }");
    ASSERT_TRUE(writer.add_document(to_document({"b", 1})).ok());
    ASSERT_TRUE(writer.commit().ok());
    EXPECT_EQ(t.count(), 1u);
}

// Arranges a fixed order without sleeping: a task waits on the gate, the commit is scheduled
// behind it, kill() is called, and only then does the gate open. The commit's turn therefore comes
// after the kill, and it must report that rather than publish.
TEST(WriterFaultsTest, ACommitQueuedBeforeTheKillReportsIt) {
    vellora::test_support::TempDir dir;
    auto index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
    const std::string meta = wft_read(dir.root() / "meta.json");
    DeleteQueue queue;
    auto updater = std::move(SegmentUpdater::create(index, OpstampGenerator(0), queue.cursor())).value();
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto blocker = updater.schedule_task<void>([gate]() -> LumidexResult<void> {
        gate.wait();
        return {};
    });
    auto commit = updater.schedule_commit(1, std::nullopt);
    updater.kill();
    release.set_value();
    // The kill does not spoil the task that had been scheduled to wait on the gate; it still ends
    // with success.
    EXPECT_TRUE(blocker.wait().ok());
    auto r = commit.wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LumidexError::Kind::SystemError);
    EXPECT_EQ(r.error().text(), "Segment updater killed");
    // A commit scheduled after the kill must give the same error through its future, not hang.
    auto late = updater.schedule_commit(2, std::nullopt).wait();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), "Segment updater killed");
    updater.shutdown();
    // Neither commit may have touched the metadata, so the file equals the copy taken right after
    // creation.
    EXPECT_EQ(wft_read(dir.root() / "meta.json"), meta);
}

TEST(WriterFaultsTest, DamagedCommittedFilesFailTheOpenAndChangeNothing) {
    vellora::test_support::TempDir dir;
    std::string del_file, idx_file;
    {
        // The index and writer live only in this scope, so they are gone before the listing is
        // taken and the files are damaged.
        auto index = std::move(Index::create_in_folder(dir.root(), schema(), vellora::platform::linux_file_system())).value();
        auto writer = std::move(writer_with_num_threads(index, 1, 10'000'000)).value();
        for (const auto& d : three_docs()) ASSERT_TRUE(writer.add_document(to_document(d)).ok());
        ASSERT_TRUE(writer.commit().ok());
        ASSERT_TRUE(writer.delete_term(Term::from_field_i64(kId, 1)).ok());
        ASSERT_TRUE(writer.commit().ok());
        auto metas = std::move(index.searchable_segment_metas()).value();
        // The second commit applied a delete, so the segment has a delete file to damage besides
        // its postings.
        del_file = metas[0].relative_path(SegmentComponent::Delete);
        idx_file = metas[0].relative_path(SegmentComponent::Postings);
    }
    const auto pristine = wft_listing(dir.root());
    struct Case {
        std::string file;
        std::string named;  // what the error must name
    };
    for (const Case& c : {Case{idx_file, idx_file}, Case{del_file, del_file}, Case{"meta.json", "meta.json"}}) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path p = dir.root() / c.file;
        const std::string original = wft_read(p);
        // Cuts the last 7 bytes off, so the file exists but is shorter than when it was committed.
        std::filesystem::resize_file(p, original.size() - 7);
        const auto damaged = wft_listing(dir.root());
        std::string error;
        auto index = Index::open_in_folder(dir.root(), vellora::platform::linux_file_system());
        // The damage may be noticed when the index is opened or only when the reader is built.
        // Either is accepted, but one of them must fail, and the message must name the damaged
        // file.
        if (!index.ok()) {
            error = index.error().to_string();
        } else {
            auto reader = reader_builder(*index).reload_policy(ReloadPolicy::Manual).try_into();
            ASSERT_FALSE(reader.ok());
            error = reader.error().to_string();
        }
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        // A failed open must not tidy up: the listing has to match the one taken after the cut,
        // with no file removed, added or resized.
        EXPECT_EQ(wft_listing(dir.root()), damaged);
        // The temporary stream is closed at the end of this statement, so the file is whole again
        // before the next case starts.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << original;
    }
    EXPECT_EQ(wft_listing(dir.root()), pristine);
}

}  // namespace
}  // namespace lumidex
