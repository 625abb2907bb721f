/*
 * Runs the indexing threads of an index and turns added documents into segments. Adds are stamped,
 * gathered into batches and sent over one channel, from which each worker builds segments and
 * hands them to the segment updater; deletes skip the channel and go into the delete queue. A
 * commit replaces the channel, which lets the old workers drain it and end, joins them, starts new
 * ones and then draws the commit's stamp. Adding threads and the commit meet at channel_mu. A
 * worker that fails kills the shared status, so adds that need it return an error until the next
 * commit installs a new one.
 */
#include "lumidex/src/indexer/index_writer.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/thread_guard.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/segment/segment_reader.h"

namespace lumidex {
using vellora::err;
using K = LumidexError::Kind;

namespace {
constexpr const char* kIwTarget = "lumidex::indexer::index_writer";
constexpr const char* kIwKilled = "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";
constexpr const char* kIwWorkerKilled =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";

// What a worker thread ended with.
struct IwOutcome {
    bool panicked = false;
    std::optional<LumidexError> error;
};

// The thread writes the outcome and prepare_commit() reads it after the join, so it needs no lock.
struct IwWorker {
    std::thread thread;
    std::shared_ptr<IwOutcome> outcome;
};

// Kills the status when dropped armed: the worker ended by an error.
class IwKillGuard {
public:
    explicit IwKillGuard(std::shared_ptr<IndexWriterStatus> s) : status_(std::move(s)) {}
    ~IwKillGuard() {
        if (status_) status_->kill();
    }
    void defuse() { status_.reset(); }

private:
    std::shared_ptr<IndexWriterStatus> status_;
};
}  // namespace

// Passes over empty batches. Null means the channel has nothing more to give; the pointer holds
// until next() is called.
AddBatch* BatchStream::peek() {
    while (!ahead_) {
        auto r = rx_.recv();
        if (!r.ok()) return nullptr;
        if (!r->empty()) ahead_ = std::move(r).value();
    }
    return &*ahead_;
}

std::optional<AddBatch> BatchStream::next() {
    if (!peek()) return std::nullopt;
    std::optional<AddBatch> b = std::move(ahead_);
    // Needed because a moved-from optional still counts as set; without this, peek() would offer
    // the moved-from batch again.
    ahead_.reset();
    return b;
}

std::optional<vellora::Receiver<AddBatch>> IndexWriterStatus::operation_receiver() {
    std::shared_lock l(mu);
    return receiver;
}

void IndexWriterStatus::kill() {
    is_alive.store(false);
    // Declared before the lock so that it is destroyed after it: the receiver is let go with the
    // mutex already free.
    std::optional<vellora::Receiver<AddBatch>> dropped;
    std::unique_lock l(mu);
    dropped.swap(receiver);
}

struct IndexWriter::State {
    Index index;
    mutable std::shared_mutex channel_mu;  // guards sender and status against a commit swapping them
    vellora::Sender<AddBatch> sender;
    std::shared_ptr<IndexWriterStatus> status;
    std::vector<IwWorker> workers;
    std::optional<SegmentUpdater> updater;
    DeleteQueue delete_queue;
    // Deletes enter the queue in the order of their stamps: a cursor stops at
    // the first one past a segment's last document.
    std::mutex delete_mu;
    OpstampGenerator stamper{0};
    std::optional<LockGuard> lock;
    uint64_t budget = 0;
    // Not reset by a commit, which gives each worker thread a name of its own.
    uint64_t next_worker_id = 0;
    size_t num_threads = 0;
    // Documents gathered on the adding threads and sent as one batch, so a
    // worker is woken once per batch rather than once per document.
    std::mutex pending_mu;
    AddBatch pending;
    explicit State(Index i) : index(std::move(i)) {}
};

namespace {
// Builds one segment out of batches until the budget is nearly used or the channel ends. The
// cursor is a copy, so skipping deletes here does not move the worker's.
LumidexResult<void> iw_index_documents(uint64_t budget, const Segment& segment, BatchStream& stream,
                                       const SegmentUpdater& updater, DeleteCursor cursor) {
    VL_TRY_ASSIGN(auto writer, SegmentWriter::for_segment(budget, segment));
    while (auto batch = stream.next()) {
        for (size_t i = 0; i < batch->size(); ++i) VL_TRY(writer.add_document(std::move((*batch)[i])));
        // Tested once per batch, not per document, so a segment can pass this limit by what one
        // batch adds. The budget must be larger than the margin for the subtraction to hold.
        if (writer.mem_usage() >= budget - IndexWriter::MARGIN_IN_BYTES) {
            vellora::log::info(kIwTarget, "Buffer limit reached, flushing segment with maxdoc=" +
                                              std::to_string(writer.max_doc()) + ".");
            break;
        }
    }
    if (updater.is_killed()) return {};
    const uint32_t max_doc = writer.max_doc();
    VL_TRY_ASSIGN(auto opstamps, std::move(writer).finalize());
    Segment with_docs = segment.with_max_doc(max_doc);
    std::optional<bitpacker::BitSet> alive;
    // Batches reach a worker in the order they were sent, not always in the
    // order of their stamps: deletes are passed over only below the
    // segment's oldest document.
    if (!opstamps.empty()) cursor.skip_to(*std::min_element(opstamps.begin(), opstamps.end()));
    if (cursor.get()) {
        Opstamp last = 0;
        // Deletes past the newest document are left to the cursor that goes along with the entry.
        // With documents stamped 3, 5 and 9 and deletes at 4 and 12, the delete at 4 can remove
        // only document 3, and the cursor stops on 12.
        for (Opstamp o : opstamps) last = std::max(last, o);
        VL_TRY_ASSIGN(auto reader, SegmentReader::open(with_docs));
        auto bits = bitpacker::BitSet::with_max_value_and_full(max_doc);
        VL_TRY_ASSIGN(bool changed, compute_deleted_bitset(bits, reader, cursor,
                                                           DocToOpstampMapping::with_map(&opstamps), last));
        if (changed) alive = std::move(bits);
    }
    with_docs.meta().untrack_temp_docstore();
    // Waiting here means that a worker's normal end implies its segments are with the updater,
    // which prepare_commit() relies on after the join.
    return updater.schedule_add_segment(SegmentEntry{with_docs.meta(), std::move(cursor), std::move(alive)}).wait();
}

LumidexResult<void> iw_worker_loop(const Index& index, vellora::Receiver<AddBatch> rx, const SegmentUpdater& updater,
                                   DeleteCursor cursor, uint64_t budget, IwKillGuard& guard) {
    BatchStream stream(std::move(rx));
    for (;;) {
        // Looks before it opens a segment, so a closed channel leaves no empty segment behind.
        AddBatch* first = stream.peek();
        if (!first) {
            // Only this way out is normal; an error or exception leaves the guard armed and kills
            // the status.
            guard.defuse();
            return {};
        }
        VL_TRY(iw_index_documents(budget, index.new_segment(), stream, updater, cursor));
    }
}
}  // namespace

IndexWriter::IndexWriter(std::unique_ptr<State> s) : st_(std::move(s)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&& o) noexcept {
    if (this != &o) {
        destroy();
        st_ = std::move(o.st_);
    }
    return *this;
}
IndexWriter::~IndexWriter() { destroy(); }

const Index& IndexWriter::index() const { return st_->index; }
const SegmentUpdater& IndexWriter::segment_updater() const { return *st_->updater; }
size_t IndexWriter::num_running_workers() const { return st_->workers.size(); }
void IndexWriter::wait_merging_threads() const { st_->updater->wait_merging_threads(); }

LumidexResult<IndexWriter> IndexWriter::create(Index index, size_t num_threads, uint64_t budget, LockGuard lock) {
    if (budget < MEMORY_BUDGET_NUM_BYTES_MIN) {
        return err(LumidexError::of(K::InvalidArgument, "The memory arena in bytes per thread needs to be at least " +
                                                            std::to_string(MEMORY_BUDGET_NUM_BYTES_MIN) + "."));
    }
    if (budget >= MEMORY_BUDGET_NUM_BYTES_MAX) {
        return err(LumidexError::of(K::InvalidArgument, "The memory arena in bytes per thread cannot exceed " +
                                                            std::to_string(MEMORY_BUDGET_NUM_BYTES_MAX)));
    }
    auto st = std::make_unique<State>(index);
    auto [tx, rx] = vellora::Channel<AddBatch>::bounded(kChannelBatches);
    VL_TRY_ASSIGN(auto metas, index.load_metas());
    st->stamper = OpstampGenerator(metas.opstamp);
    // Has to exist before the first worker, as each one starts with a copy of it.
    VL_TRY_ASSIGN(auto updater, SegmentUpdater::create(index, st->stamper, st->delete_queue.cursor()));
    st->updater = std::move(updater);
    st->sender = std::move(tx);
    st->status = std::make_shared<IndexWriterStatus>();
    st->status->receiver = std::move(rx);
    st->lock = std::move(lock);
    st->budget = budget;
    st->num_threads = num_threads;
    // Wrapped before threads start: if a later one cannot be started, the early return destroys
    // `w`, which joins those already running.
    IndexWriter w(std::move(st));
    for (size_t i = 0; i < num_threads; ++i) VL_TRY(w.add_indexing_worker());
    return w;
}

LumidexResult<void> IndexWriter::add_indexing_worker() {
    std::shared_ptr<IndexWriterStatus> status;
    {
        std::shared_lock l(st_->channel_mu);
        status = st_->status;
    }
    auto rx = status->operation_receiver();
    if (!rx) return err(LumidexError::of(K::ErrorInThread, kIwWorkerKilled));
    auto outcome = std::make_shared<IwOutcome>();
    const std::string name = "thrd-lumidex-index" + std::to_string(st_->next_worker_id);
    try {
        std::thread t([name, outcome, status, rx = std::move(*rx), updater = *st_->updater,
                       cursor = st_->delete_queue.cursor(), budget = st_->budget, index = st_->index]() mutable {
            vellora::thread::set_current_name(name);
            IwKillGuard guard(status);
            // Leaves the guard as the thread's only hold on the status, so that defuse() gives it
            // up.
            status.reset();
            // An exception leaving a thread function would terminate the process.
            try {
                auto r = iw_worker_loop(index, std::move(rx), updater, std::move(cursor), budget, guard);
                if (!r.ok()) outcome->error = std::move(r).error();
            } catch (...) {
                vellora::thread::log_current_panic(std::current_exception());
                outcome->panicked = true;
            }
        });
        st_->workers.push_back({std::move(t), std::move(outcome)});
    } catch (const std::system_error& e) {
        return err(LumidexError::from_io_error(IoError{IoErrorKind::Other, e.code().value(), e.what()}));
    }
    ++st_->next_worker_id;
    return {};
}

LumidexResult<void> IndexWriter::send_add_batch(AddBatch batch) const {
    // Held through the send, so a commit cannot swap the channel halfway: a batch goes wholly to
    // the old workers or to the new ones.
    std::shared_lock l(st_->channel_mu);
    if (!st_->status->is_alive.load()) return err(LumidexError::of(K::ErrorInThread, kIwKilled));
    auto r = st_->sender.send(std::move(batch));
    if (!r.ok()) return err(LumidexError::of(K::ErrorInThread, kIwKilled));
    return {};
}

LumidexResult<Opstamp> IndexWriter::add_document(Document document) const {
    // Comes first, so a rejected document uses up no stamp.
    VL_TRY(check_document(st_->index.schema(), document));
    {
        std::shared_lock l(st_->channel_mu);
        if (!st_->status->is_alive.load()) return err(LumidexError::of(K::ErrorInThread, kIwKilled));
    }
    AddBatch full;
    Opstamp opstamp = 0;
    {
        std::lock_guard l(st_->pending_mu);
        // Stamped under the same lock as the push, which keeps each batch in stamp order. A
        // returned stamp means the document is gathered, not yet indexed.
        opstamp = st_->stamper.stamp();
        st_->pending.push(AddOperation{opstamp, std::move(document)});
        if (st_->pending.size() < kPendingBatchDocs) return opstamp;
        // The full batch is taken out under the lock and sent after it, so other threads can go on
        // adding during the send.
        std::swap(full, st_->pending);
    }
    VL_TRY(send_add_batch(std::move(full)));
    return opstamp;
}

LumidexResult<void> IndexWriter::send_pending() const {
    AddBatch batch;
    {
        std::lock_guard l(st_->pending_mu);
        std::swap(batch, st_->pending);
    }
    if (batch.empty()) return {};
    return send_add_batch(std::move(batch));
}

LumidexResult<Opstamp> IndexWriter::delete_query(const SearchQuery& query) const {
    VL_TRY_ASSIGN(auto weight, query.weight(ScoringMode::disabled_from_schema(st_->index.schema())));
    std::shared_ptr<const Weight> target(std::move(weight));
    std::lock_guard l(st_->delete_mu);
    const Opstamp opstamp = st_->stamper.stamp();
    st_->delete_queue.push(DeleteOperation{opstamp, std::move(target)});
    return opstamp;
}

LumidexResult<Opstamp> IndexWriter::delete_term(const Term& term) const {
    if (term.field() >= st_->index.schema().num_fields()) {
        return err(LumidexError::of(K::FieldNotFound, "field id " + std::to_string(term.field())));
    }
    return delete_query(TermQuery(term, IndexRecordOption::Basic));
}

LumidexResult<PreparedCommit> IndexWriter::prepare_commit() {
    vellora::log::info(kIwTarget, "Preparing commit");
    // A failed send means the workers are gone: the join below reports why.
    (void)send_pending();
    {
        auto [tx, rx] = vellora::Channel<AddBatch>::bounded(kChannelBatches);
        auto status = std::make_shared<IndexWriterStatus>();
        status->receiver = std::move(rx);
        std::unique_lock l(st_->channel_mu);
        // Dropping the old sender closes the old channel; its workers read what was sent and then
        // end.
        st_->sender = std::move(tx);
        st_->status = std::move(status);
    }
    std::vector<IwWorker> old;
    old.swap(st_->workers);
    // Every old worker is waited for and every thread restarted before a
    // failure is reported: later adds are indexed and later commits real.
    std::optional<LumidexError> failure;
    for (auto& w : old) {
        w.thread.join();
        if (failure) continue;
        if (w.outcome->panicked) {
            failure = LumidexError::of(K::ErrorInThread, "Any { .. }");
        } else if (w.outcome->error) {
            failure = *w.outcome->error;
        }
    }
    for (size_t i = 0; i < st_->num_threads; ++i) {
        auto r = add_indexing_worker();
        if (!r.ok() && !failure) failure = std::move(r).error();
    }
    if (failure) return err(std::move(*failure));
    // Drawn after the join, so it is later than the stamps of the documents the old workers
    // indexed.
    const Opstamp opstamp = st_->stamper.stamp();
    vellora::log::info(kIwTarget, "Prepared commit " + std::to_string(opstamp));
    // Refers to this writer, which must not be moved or destroyed before commit() is called.
    return PreparedCommit(*this, opstamp);
}

// Callable only on an rvalue, as the payload is moved out and a prepared commit is spent by it.
LumidexResult<Opstamp> PreparedCommit::commit() && {
    vellora::log::info("lumidex::indexer::prepared_commit", "committing " + std::to_string(opstamp_));
    return writer_->segment_updater().schedule_commit(opstamp_, std::move(payload_)).wait();
}

LumidexResult<Opstamp> IndexWriter::commit() {
    VL_TRY_ASSIGN(auto prepared, prepare_commit());
    return std::move(prepared).commit();
}

// Order matters. The updater is killed first so that workers abandon their segments, the channel
// is closed so that they wake and end, and the index lock is released only after the workers are
// joined and the updater is shut down, or another writer could start while this one still writes.
// Documents gathered but not sent are dropped. A second call finds no state and returns.
void IndexWriter::destroy() {
    if (!st_) return;
    if (st_->updater) st_->updater->kill();
    {
        auto [tx, rx] = vellora::Channel<AddBatch>::bounded(1);
        std::unique_lock l(st_->channel_mu);
        st_->sender = std::move(tx);
    }
    for (auto& w : st_->workers) {
        if (w.thread.joinable()) w.thread.join();
    }
    st_->workers.clear();
    if (st_->updater) st_->updater->shutdown();
    st_->lock.reset();
    st_.reset();
}

LumidexResult<IndexWriter> writer_with_num_threads(const Index& index, size_t num_threads, uint64_t overall_memory_budget) {
    if (num_threads == 0) {
        return err(LumidexError::of(K::InvalidArgument, "The number of indexing threads must be at least 1"));
    }
    auto lock = index.directory().acquire_lock(WRITER_LOCK());
    if (!lock.ok()) {
        return err(LumidexError::lock_failure(
            std::move(lock).error(),
            "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
            "`IndexWriter` working on this `Directory`, in this process or in a different process."));
    }
    // The budget is shared out and create() checks the share, not the total: 60,000,000 over 4
    // threads gives each 15,000,000. The test for zero threads above also guards this division.
    return IndexWriter::create(index, num_threads, overall_memory_budget / num_threads, std::move(lock).value());
}

}  // namespace lumidex
