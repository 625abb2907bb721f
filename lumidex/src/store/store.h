// The document store of a segment: stored records packed into blocks of about
// the block size, each compressed and found again through a layered skip
// index of checkpoints; a 28-byte store footer ends the file's payload.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/channel.h"
#include "lumidex/src/directory/directory.h"
#include "lumidex/src/schema/schema.h"

namespace lumidex {


struct DocStoreCompressor {
    enum class Kind : uint8_t { None = 0, Lz4 = 1, Brotli = 2, Snappy = 3, Zstd = 4 } kind = Kind::Lz4;
    std::optional<int32_t> zstd_level;

    uint8_t id() const { return static_cast<uint8_t>(kind); }
    std::string serialize() const;
    static vellora::Result<DocStoreCompressor, std::string> deserialize(std::string_view text);
    static vellora::Result<DocStoreCompressor, std::string> parse_zstd(std::string_view text);
    bool operator==(const DocStoreCompressor&) const = default;
};

// Block codecs by footer id.
IoResult<std::vector<uint8_t>> decompress_block(uint8_t compressor_id, Bytes compressed);

// A decompressed block's bytes. The reader's cache decompresses into the
// buffer of a block it dropped when no document slice holds that block any
// more, so a fetch that misses the cache neither allocates nor clears memory.
// A block may be decoded only up to the end of the document asked for.
struct StoreBlockBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t len = 0;    // bytes decoded
    size_t total = 0;  // the whole block's length
    bool whole() const { return len == total; }
};
// Decompresses into `out`, growing it when too small; LZ4 stops after at
// least `need` bytes (the whole block by default).
IoResult<void> decompress_block_into(uint8_t compressor_id, Bytes compressed, StoreBlockBuffer& out,
                                     size_t need = SIZE_MAX);

struct Checkpoint {
    uint32_t doc_start = 0, doc_end = 0;
    uint64_t byte_start = 0, byte_end = 0;
    bool follows(const Checkpoint& prev) const { return doc_start == prev.doc_end && byte_start == prev.byte_end; }
    bool operator==(const Checkpoint&) const = default;
};

struct CheckpointBlock {
    std::vector<Checkpoint> checkpoints;
    void serialize(std::vector<uint8_t>& out) const;
    IoResult<void> deserialize(Bytes& cursor);
};

class SkipIndexBuilder {
public:
    void insert(Checkpoint c);
    void write(std::vector<uint8_t>& out);

private:
    struct Layer {
        std::vector<uint8_t> data;
        CheckpointBlock block;
        std::optional<Checkpoint> flush_block();
    };
    std::vector<Layer> layers_;
};

class SkipIndex {
public:
    static IoResult<SkipIndex> open(OwnedBytes bytes);
    std::optional<Checkpoint> seek(uint32_t doc) const;
    // Documents of the store: where the top layer ends.
    uint32_t num_docs() const;
    // Layer 0: one checkpoint per block.
    std::vector<Checkpoint> checkpoints() const;
    size_t num_layers() const { return layers_.size(); }

private:
    std::vector<OwnedBytes> layers_;  // top layer first
};

class StoreReader;

// Compresses blocks and appends them to the store file, building the skip index.
class StoreCompressor {
public:
    StoreCompressor(FileWriter writer, DocStoreCompressor compressor);
    IoResult<void> compress_block(const std::vector<uint8_t>& block, uint32_t num_docs);
    IoResult<void> stack(const StoreReader& reader);
    IoResult<void> close();

private:
    // Compressed blocks gather in a batch and reach the file in writes of
    // about this size, not one small write each.
    static constexpr size_t kBatchSize = 64 * 1024;
    IoResult<uint8_t*> batch_room(size_t n);
    IoResult<void> flush_batch();
    FileWriter file_;
    common::CountingWriter counter_;
    DocStoreCompressor compressor_;
    SkipIndexBuilder skip_;
    std::unique_ptr<uint8_t[]> batch_;
    size_t batch_cap_ = 0, batch_len_ = 0;
    uint32_t first_doc_ = 0;
};

class StoreWriter {
public:
    static IoResult<StoreWriter> create(FileWriter writer, DocStoreCompressor compressor, size_t block_size,
                                        bool dedicated_thread);
    StoreWriter(StoreWriter&&) noexcept;
    StoreWriter& operator=(StoreWriter&&) noexcept;
    ~StoreWriter();

    IoResult<void> store_bytes(Bytes document);
    IoResult<void> store_document(const Document& doc, const Schema& schema);
    IoResult<void> stack(std::shared_ptr<const StoreReader> reader);
    IoResult<void> close();
    // The current block's buffer and its offset list, as the segment writer counts them.
    size_t mem_usage() const { return block_.capacity() + 4 * offsets_.capacity(); }

private:
    struct Thread;
    StoreWriter() = default;
    IoResult<void> send_current_block_to_compressor();
    size_t block_size_ = 0;
    std::vector<uint8_t> block_;
    std::vector<uint32_t> offsets_;
    std::unique_ptr<StoreCompressor> compressor_;  // same thread
    std::unique_ptr<Thread> thread_;              // dedicated thread
};

class StoreReader {
public:
    static IoResult<StoreReader> open(const FileSlice& body, size_t cache_num_blocks);
    LumidexResult<Document> get(uint32_t doc) const;
    LumidexResult<OwnedBytes> get_document_bytes(uint32_t doc) const;
    IoResult<OwnedBytes> read_block(const Checkpoint& c) const;
    static LumidexResult<std::pair<size_t, size_t>> read_doc_from_block(const OwnedBytes& block, uint32_t pos);
    // Every alive document in id order (all of them without `alive`); stops
    // after the first error, or when `sink` answers false.
    void for_each_raw(const std::function<bool(uint32_t)>* alive,
                      const std::function<bool(LumidexResult<OwnedBytes>)>& sink) const;
    std::vector<LumidexResult<OwnedBytes>> iter_raw(const std::function<bool(uint32_t)>* alive = nullptr) const;

    uint8_t compressor_id() const { return compressor_id_; }
    const FileSlice& block_data() const { return data_; }
    const SkipIndex& skip_index() const { return *skip_; }
    uint64_t cache_hits() const { return cache_->hits.load(); }
    uint64_t cache_misses() const { return cache_->misses.load(); }

private:
    IoResult<std::shared_ptr<StoreBlockBuffer>> block_prefix(const Checkpoint& c, size_t need) const;
    // Each document's end in its block plus one (0: not known yet), noted
    // when its block is first decoded whole; later fetches of the block
    // then decode it only up to the document's end.
    struct DocEnds {
        struct Free {
            void operator()(uint32_t* p) const;
        };
        std::once_flag once;
        uint32_t num_docs = 0;  // 0 when the ends are not kept
        // Zeroed pages stay untouched until their blocks are decoded.
        std::unique_ptr<uint32_t[], Free> ends;
    };
    uint32_t* doc_ends() const;
    // Deletes a cached block's buffer when its last holder lets go, or keeps
    // it as the cache's spare; it takes the cache lock, so no cached block is
    // let go of while that lock is held.
    struct Cache;
    struct Recycle {
        std::weak_ptr<Cache> cache;
        void operator()(StoreBlockBuffer* buffer) const;
    };
    void note_doc_ends(const Checkpoint& c, const StoreBlockBuffer& block) const;
    struct Cache {
        using Entry = std::pair<uint64_t, std::shared_ptr<StoreBlockBuffer>>;
        size_t capacity = 0;
        std::mutex mu;
        std::list<Entry> lru;
        std::unordered_map<uint64_t, std::list<Entry>::iterator> index;
        // The buffer of a block that nothing holds any more, decoded into next.
        std::unique_ptr<StoreBlockBuffer> spare;
        std::atomic<uint64_t> hits{0}, misses{0};
    };
    uint8_t compressor_id_ = 0;
    FileSlice data_;
    std::shared_ptr<const SkipIndex> skip_;
    std::shared_ptr<Cache> cache_;
    std::shared_ptr<DocEnds> ends_;
};

inline constexpr size_t kDocStoreFooterSize = 28;

}  // namespace lumidex
