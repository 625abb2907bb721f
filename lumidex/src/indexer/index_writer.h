// The single writer of an index. Any thread adds and deletes documents; each
// operation gets an opstamp from one counter. Added documents travel in
// batches over a bounded channel to the indexing workers, each building one
// segment at a time; a commit drains the channel, restarts the workers and
// has the segment updater write meta.json.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "lumidex/src/index/index.h"
#include "lumidex/src/indexer/delete_queue.h"
#include "lumidex/src/indexer/segment_updater.h"
#include "lumidex/src/indexer/segment_writer.h"

namespace lumidex {

// Whether a document fits the schema; the writer refuses a misfit on the
// caller's thread, before stamping it, so its workers never see one.
inline LumidexResult<void> check_document(const Schema& schema, const Document& document) {
    return detail::check_document(schema, document);
}

// Up to 4 operations inline, more on the heap.
class AddBatch {
public:
    void push(AddOperation op) {
        if (n_ < inline_.size()) {
            inline_[n_++] = std::move(op);
        } else {
            spill_.push_back(std::move(op));
        }
    }
    size_t size() const { return n_ + spill_.size(); }
    bool empty() const { return size() == 0; }
    AddOperation& operator[](size_t i) { return i < inline_.size() ? inline_[i] : spill_[i - inline_.size()]; }
    const AddOperation& operator[](size_t i) const { return i < inline_.size() ? inline_[i] : spill_[i - inline_.size()]; }

private:
    std::array<AddOperation, 4> inline_{};
    size_t n_ = 0;
    std::vector<AddOperation> spill_;
};

// The stream of batches one worker takes: non-empty ones in channel order,
// with a look-ahead; ends when the channel is closed and drained.
class BatchStream {
public:
    explicit BatchStream(vellora::Receiver<AddBatch> rx) : rx_(std::move(rx)) {}
    AddBatch* peek();
    std::optional<AddBatch> next();

private:
    vellora::Receiver<AddBatch> rx_;
    std::optional<AddBatch> ahead_;
};

struct IndexWriterStatus {
    std::atomic<bool> is_alive{true};
    std::shared_mutex mu;
    std::optional<vellora::Receiver<AddBatch>> receiver;
    std::optional<vellora::Receiver<AddBatch>> operation_receiver();
    void kill();
};

class IndexWriter;

class PreparedCommit {
public:
    Opstamp opstamp() const { return opstamp_; }
    void set_payload(std::string payload) { payload_ = std::move(payload); }
    LumidexResult<Opstamp> commit() &&;

private:
    friend class IndexWriter;
    PreparedCommit(IndexWriter& w, Opstamp op) : writer_(&w), opstamp_(op) {}
    IndexWriter* writer_;
    std::optional<std::string> payload_;
    Opstamp opstamp_;
};

class IndexWriter {
public:
    static constexpr uint64_t MEMORY_BUDGET_NUM_BYTES_MIN = 3'000'000;
    static constexpr uint64_t MEMORY_BUDGET_NUM_BYTES_MAX = 4'293'967'295;  // 2^32 - 1 - the flush margin
    static constexpr uint64_t MARGIN_IN_BYTES = 1'000'000;
    static constexpr size_t PIPELINE_MAX_SIZE_IN_DOCS = 10'000;

    // `new`: the lock is released on every failure.
    static LumidexResult<IndexWriter> create(Index index, size_t num_threads, uint64_t memory_budget_per_thread,
                                             LockGuard directory_lock);
    IndexWriter(IndexWriter&&) noexcept;
    IndexWriter& operator=(IndexWriter&&) noexcept;
    // Kills the updater, closes the channel and waits for every worker:
    // documents added since the last commit are dropped; then the lock goes.
    ~IndexWriter();

    // Safe from any thread at once.
    LumidexResult<Opstamp> add_document(Document document) const;
    // A term whose field cannot be queried is refused, like `delete_query`.
    LumidexResult<Opstamp> delete_term(const Term& term) const;
    LumidexResult<Opstamp> delete_query(const SearchQuery& query) const;
    LumidexResult<void> send_add_batch(AddBatch batch) const;

    // Exclusive use: the caller serialises these against each other.
    LumidexResult<PreparedCommit> prepare_commit();
    LumidexResult<Opstamp> commit();
    LumidexResult<void> add_indexing_worker();

    const Index& index() const;
    const SegmentUpdater& segment_updater() const;
    size_t num_running_workers() const;
    // Blocks until no merge is queued or running and no end of a merge waits.
    void wait_merging_threads() const;

private:
    struct State;
    static constexpr size_t kPendingBatchDocs = 32;
    // 64 batches of 32: 2,048 queued documents keep the worker fed; more
    // only hold memory while the adding side runs ahead.
    static constexpr size_t kChannelBatches = 64;
    explicit IndexWriter(std::unique_ptr<State> s);
    LumidexResult<void> send_pending() const;
    void destroy();
    std::unique_ptr<State> st_;
};

// Takes the writer lock without waiting and splits the budget over the threads.
LumidexResult<IndexWriter> writer_with_num_threads(const Index& index, size_t num_threads, uint64_t overall_memory_budget);

}  // namespace lumidex
